// Records per second through CommunicationsLog::writeEntry into the 256-page ring (queue, writer
// thread, ring; until every record is committed), sustained over many turns of the ring, against
// plain prepared INSERTs of the same rows in one transaction into an unbounded table of the same
// schema. Both build their entries inside the timed loop. Rounds alternate between the two; the
// ratio printed is the median of the per-round ratios, with their spread.
//
// A third measurement has 100 channel threads write at once, each its requests and responses
// under a channel name of its own: the records per second the one writer thread stores, and the
// CPU time it spends per record (the process's CPU less that of the channel threads).
//
// commlog_bench [rounds] [records per round]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <time.h>

#include "bench/commlog/BenchFolder.h"
#include "commlog/CommunicationsLog.h"
#include "commlog/FailureReport.h"
#include "commlog/LogWriter.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace {

// A read request and its response, as a Modbus TCP channel logs them.
const std::vector<std::uint8_t> request = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
// The length field, 23, counts the unit id, the function code, the byte count and the 20 data
// bytes, so the whole frame is 6 + 23 = 29 bytes against the request's 12.
const std::vector<std::uint8_t> response = {0, 1, 0, 0, 0, 23, 1, 3, 20, 0, 1, 0, 2, 0, 3,
                                            0, 4, 0, 5, 0, 6,  0, 7, 0,  8, 0, 9, 0, 10};

// Even numbers give a request and odd ones a response, and i / 2 gives both halves of a pair the
// same transaction id: 6 and 7 both carry 3. The cast wraps the id, so entry 131072 starts again
// at 0. The length handed over is that of the whole frame, 12 or 29.
CommunicationsLog::EntryPtr makeEntry(int i, const std::string& channel = "0.0.0.0:502") {
    const auto& frame = (i % 2 == 0) ? request : response;
    return std::make_unique<CommunicationsLog::Entry>(
        i % 2 == 0 ? "Request" : "Response", "TCP/IP", "192.168.10.21", channel, 1,
        static_cast<std::uint16_t>(i / 2), 0, static_cast<std::uint32_t>(frame.size()), 3,
        frame.data(), "");
}

// The clock id chooses whose CPU time is read: the process clock sums over all its threads, the
// thread clock covers only the thread that makes the call.
double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Serves open, exec, prepare and step alike, so it accepts the two results of a successful step as
// well as SQLITE_OK. Anything else ends the process, since a rate from a failed run would mean
// nothing.
void check(int result, sqlite3* db) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Deletes the file first, so that CREATE TABLE meets no table of that name and each round starts
// from an empty one.
double referenceRate(const std::filesystem::path& file, int records) {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr),
          db);
    check(
        sqlite3_exec(db,
                     "CREATE TABLE log (dateTime text NOT NULL,direction text NOT NULL,protocol "
                     "text NOT NULL,master text NOT NULL,channelName text NOT NULL,unitId integer "
                     "NOT NULL,transactionId integer NOT NULL,protocolId integer NOT NULL,length "
                     "integer NOT NULL,functionCode integer NOT NULL,rawMessage blob,errorMessage "
                     "text);",
                     nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO log VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12);",
                             -1, &insert, nullptr),
          db);
    // Opening the file, creating the table and preparing the statement are done by now; the time
    // covers BEGIN to COMMIT only.
    const auto start = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), db);
    for (int i = 0; i < records; ++i) {
        const auto entry = makeEntry(i);
        // A statement that has been stepped takes no new bindings until it is reset. On the first
        // pass the reset changes nothing.
        sqlite3_reset(insert);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. That holds
        // because the entry lives until the end of this pass, after the step that reads it. The
        // time is a fixed text, so no formatting is counted here.
        sqlite3_bind_text(insert, 1, "2026-12-18T23:01:19.123456", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, entry->direction.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, entry->protocol.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, entry->master.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, entry->channelName.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 6, entry->unitId);
        sqlite3_bind_int(insert, 7, entry->transactionId);
        sqlite3_bind_int(insert, 8, entry->protocolId);
        sqlite3_bind_int(insert, 9, static_cast<int>(entry->length));
        // The cast keeps the low byte as a signed value: the 3 used here is unchanged, while 0x83
        // would be stored as -125.
        sqlite3_bind_int(insert, 10, static_cast<signed char>(entry->functionCode));
        // The length is passed explicitly because the frame contains zero bytes, the very first
        // one included; with -1 the text would end before it began.
        sqlite3_bind_text64(insert, 11, reinterpret_cast<const char*>(entry->rawMessage.data()),
                            entry->length, SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text(insert, 12, entry->errorMessage.c_str(), -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db);
    }
    // The commit is inside the timed span, as the ring's figure also runs until its records are
    // committed.
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // prepared statement is left.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return records / elapsed;
}

// A writer of its own into a new ring of 256 pages, the one that writeEntry hands frames to.
std::unique_ptr<CommunicationsLog::LogWriter> attachedWriter(const std::filesystem::path& file,
                                                             CommunicationsLog::FailureReport& report) {
    std::filesystem::remove(file);
    auto writer = std::make_unique<CommunicationsLog::LogWriter>(
        std::make_shared<SQLite_Backend_Prealloc>(boost::filesystem::path(file.string()), 256),
        report);
    // Only a raw pointer is handed over; the returned unique_ptr remains the owner. The caller
    // therefore has to call attach(nullptr) before it lets the writer go.
    CommunicationsLog::attach(writer.get());
    return writer;
}

// The rate counts all records written, while rowsHeld counts those still in the table at the end,
// which is fewer once the ring has turned.
struct RingResult {
    double rate = 0;
    std::int64_t rowsHeld = 0;
};

// Times the writes on one producing thread, then detaches and destroys the writer and reads the
// file back to prove that all records arrived before it reports a rate.
RingResult ringRate(const std::filesystem::path& file, int records) {
    CommunicationsLog::FailureReport report(std::chrono::seconds(10), std::cerr);
    auto writer = attachedWriter(file, report);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < records; ++i) {
        CommunicationsLog::writeEntry(makeEntry(i));
    }
    // The last writeEntry can return while entries are still queued. Waiting for them before the
    // clock is read charges the ring for storing, not just for queueing.
    writer->flush();
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    // Detached while the writer still exists, so that writeEntry is never left with a pointer to a
    // destroyed one. The drop count also has to be read before the reset.
    CommunicationsLog::attach(nullptr);
    const std::uint64_t dropped = writer->droppedFrames();
    writer.reset();

    sqlite3* db = nullptr;
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // The count gives the rows still held. The highest rowid gives the rows ever stored, since the
    // file is new and numbering goes on while old rows are dropped: after 400000 records it has to
    // be 400000, however few remain.
    sqlite3_prepare_v2(db, "SELECT count(*), max(rowid) FROM log;", -1, &statement, nullptr);
    sqlite3_step(statement);
    const std::int64_t held = sqlite3_column_int64(statement, 0);
    const std::int64_t newest = sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // Lost records would make the rate look better than it is, so the run ends instead. An empty
    // table has a null maximum, which reads as 0 and fails here too.
    if (newest != records || dropped != 0) {
        std::fprintf(stderr, "only %lld of %d records were stored (%llu dropped)\n",
                     static_cast<long long>(newest), records,
                     static_cast<unsigned long long>(dropped));
        std::exit(1);
    }
    return {records / elapsed, held};
}

// The cost per record is CPU time, not elapsed time, so the writer's waiting does not add to it.
struct ChannelsResult {
    double rate = 0;
    double writerMicrosecondsPerRecord = 0;
};

// Starts one thread per channel, all writing through the single attached writer, and separates
// their CPU time from the rest of the process.
ChannelsResult channelsRate(const std::filesystem::path& file, int records, int channels) {
    CommunicationsLog::FailureReport report(std::chrono::seconds(10), std::cerr);
    auto writer = attachedWriter(file, report);
    // Integer division leaves out a remainder: 1050 records over 100 channels give 10 each. The
    // results therefore use each * channels, here 1000, and not the number asked for.
    const int each = records / channels;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock; the elements are read after the joins.
    std::vector<double> channelCpu(static_cast<std::size_t>(channels), 0.0);
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < channels; ++c) {
        // The channel number is captured by value because the loop changes it while threads are
        // running. The references stay valid because all threads are joined before this function
        // returns.
        threads.emplace_back([&, c] {
            const std::string name = "0.0.0.0:" + std::to_string(15020 + c);
            for (int i = 0; i < each; ++i) {
                CommunicationsLog::writeEntry(makeEntry(i, name));
            }
            // A thread's CPU clock begins at zero with the thread, so this one reading is all it
            // has used, building the entries included.
            channelCpu[static_cast<std::size_t>(c)] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Flushing makes sense only after the joins, when no channel can add another entry.
    writer->flush();
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    // Taking the channels' share away leaves the writer thread, plus the little this thread spends
    // on starting and joining. With 1.0 s for the process and 0.6 s for the channels, 0.4 s over
    // 400000 records is 1 us per record.
    double spent = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    for (const double used : channelCpu) {
        spent -= used;
    }
    CommunicationsLog::attach(nullptr);
    const std::uint64_t dropped = writer->droppedFrames();
    writer.reset();
    const int total = each * channels;
    if (dropped != 0) {
        std::fprintf(stderr, "%llu of %d records dropped\n",
                     static_cast<unsigned long long>(dropped), total);
        std::exit(1);
    }
    return {total / elapsed, spent * 1e6 / total};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to the minimum. At least one round keeps
    // the medians and spreads from working on empty vectors, and at least 1000 records give each
    // of the 100 channels 10.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int records = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 400000;
    const auto folder = CommLogBench::makeTemporaryFolder("qv-commlog-bench");
    if (!folder) {
        return 1;
    }
    const std::filesystem::path dir = *folder;
    std::vector<double> references, rings, ratios, channelRates, writerCosts;
    std::int64_t held = 0;
    constexpr int channels = 100;
    for (int round = 0; round < rounds; ++round) {
        // Each round's file is new, as a fresh service start would make it.
        references.push_back(referenceRate(dir / "reference.db", records));
        const RingResult ring = ringRate(dir / "CommunicationsLog.db", records);
        rings.push_back(ring.rate);
        held = ring.rowsHeld;
        // Divides by the reference of this same round, so a slow spell of the machine that covers
        // both largely cancels out.
        ratios.push_back(ring.rate / references.back());
        // Reuses the ring's file name: ringRate has destroyed its writer by now, and
        // attachedWriter deletes the old file before it makes the new ring.
        const ChannelsResult many = channelsRate(dir / "CommunicationsLog.db", records, channels);
        channelRates.push_back(many.rate);
        writerCosts.push_back(many.writerMicrosecondsPerRecord);
        std::printf("round %d: plain INSERTs %.0f records/s, ring %.0f records/s, ratio %.3f; "
                    "%d channels %.0f records/s, writer %.2f us/record\n",
                    round + 1, references.back(), ring.rate, ratios.back(), channels, many.rate,
                    many.writerMicrosecondsPerRecord);
    }
    std::filesystem::remove_all(dir);

    // The rows held are those of the last round. If 20000 of 400000 records were held, the ring
    // would have turned 20 times.
    std::printf("records per round: %d (a ring of 256 pages holds %lld of them: %.1f turns)\n",
                records, static_cast<long long>(held),
                static_cast<double>(records) / static_cast<double>(held));
    std::printf("plain INSERTs, one transaction, unbounded table: %.0f records/s (median)\n",
                CommLogBench::median(references));
    std::printf("writeEntry into the ring, until committed:       %.0f records/s (median)\n",
                CommLogBench::median(rings));
    // The median sorts a copy, so the vector keeps its order by round. With an even number of
    // rounds it is the upper of the two middle values: the third smallest of four.
    std::printf("ratio ring / plain INSERTs: %.3f (median of %d rounds; spread %.3f to %.3f)\n",
                CommLogBench::median(ratios), rounds, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%d channel threads at once: %.0f records/s (median; spread %.0f to %.0f), the "
                "writer thread %.2f us of CPU per record (median; spread %.2f to %.2f)\n",
                channels, CommLogBench::median(channelRates),
                *std::min_element(channelRates.begin(), channelRates.end()),
                *std::max_element(channelRates.begin(), channelRates.end()),
                CommLogBench::median(writerCosts),
                *std::min_element(writerCosts.begin(), writerCosts.end()),
                *std::max_element(writerCosts.begin(), writerCosts.end()));
    return 0;
}
