// Records per second through CommunicationsLog::writeEntry into the 256-page ring, sustained over
// many turns of the ring, against plain prepared INSERTs of the same rows in one transaction into
// an unconstrained table of the same schema, measured in the same run.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "commlog/CommunicationsLog.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace {

constexpr int records = 400000;
constexpr double goalRecordsPerSecond = 200000.0;

// A read request and its response, as a Modbus TCP channel logs them.
const std::vector<std::uint8_t> request = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
const std::vector<std::uint8_t> response = {0, 1, 0, 0, 0, 23, 1, 3, 20, 0, 1, 0, 2, 0, 3,
                                            0, 4, 0, 5, 0, 6,  0, 7, 0,  8, 0, 9, 0, 10};

CommunicationsLog::EntryPtr makeEntry(int i) {
    const auto& frame = (i % 2 == 0) ? request : response;
    return std::make_unique<CommunicationsLog::Entry>(
        i % 2 == 0 ? "Request" : "Response", "TCP/IP", "192.168.10.21", "0.0.0.0:502", 1,
        static_cast<std::uint16_t>(i / 2), 0, static_cast<std::uint32_t>(frame.size()), 3,
        frame.data(), "");
}

double seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

void check(int result, sqlite3* db) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

double referenceRate(const std::filesystem::path& file) {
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
    std::vector<CommunicationsLog::EntryPtr> entries;
    entries.reserve(records);
    for (int i = 0; i < records; ++i) {
        entries.push_back(makeEntry(i));
    }
    const auto start = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), db);
    for (auto& entry : entries) {
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, "2026-12-18T23:01:19.123456", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, entry->direction.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, entry->protocol.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, entry->master.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, entry->channelName.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 6, entry->unitId);
        sqlite3_bind_int(insert, 7, entry->transactionId);
        sqlite3_bind_int(insert, 8, entry->protocolId);
        sqlite3_bind_int(insert, 9, static_cast<int>(entry->length));
        sqlite3_bind_int(insert, 10, static_cast<signed char>(entry->functionCode));
        sqlite3_bind_text64(insert, 11, reinterpret_cast<const char*>(entry->rawMessage.data()),
                            entry->length, SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text(insert, 12, entry->errorMessage.c_str(), -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db);
        entry.reset();
    }
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return records / elapsed;
}

struct RingResult {
    double rate;
    double turns;
    std::int64_t rowsHeld;
};

RingResult ringRate(const std::filesystem::path& file) {
    auto backend =
        boost::make_shared<SQLite_Backend_Prealloc>(boost::filesystem::path(file.string()), 256);
    auto sink =
        boost::make_shared<boost::log::sinks::synchronous_sink<SQLite_Backend_Prealloc>>(backend);
    boost::log::core::get()->add_sink(sink);

    std::vector<CommunicationsLog::EntryPtr> entries;
    entries.reserve(records);
    for (int i = 0; i < records; ++i) {
        entries.push_back(makeEntry(i));
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& entry : entries) {
        CommunicationsLog::writeEntry(std::move(entry));
    }
    sink->flush();
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    boost::log::core::get()->remove_sink(sink);
    sink.reset();
    backend.reset();

    sqlite3* db = nullptr;
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*), max(rowid) FROM log;", -1, &statement, nullptr);
    sqlite3_step(statement);
    const std::int64_t held = sqlite3_column_int64(statement, 0);
    const std::int64_t newest = sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (newest != records) {
        std::fprintf(stderr, "only %lld of %d records were stored\n",
                     static_cast<long long>(newest), records);
        std::exit(1);
    }
    return {records / elapsed, static_cast<double>(records) / static_cast<double>(held), held};
}

}  // namespace

int main() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qv-commlog-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const std::filesystem::path dir(pattern);
    const double reference = referenceRate(dir / "reference.db");
    const RingResult ring = ringRate(dir / "CommunicationsLog.db");
    std::filesystem::remove_all(dir);

    std::printf("records: %d (a ring of 256 pages holds %lld of them: %.1f turns)\n", records,
                static_cast<long long>(ring.rowsHeld), ring.turns);
    std::printf("plain INSERTs, one transaction, unbounded table: %.0f records/s\n", reference);
    std::printf("writeEntry into the ring:                        %.0f records/s\n", ring.rate);
    std::printf("ratio ring / plain INSERTs:                      %.3f\n", ring.rate / reference);
    std::printf("ratio ring / goal of %.0f records/s:         %.3f\n", goalRecordsPerSecond,
                ring.rate / goalRecordsPerSecond);
    return ring.turns >= 10.0 ? 0 : 2;
}
