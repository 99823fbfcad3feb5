#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "CommLogTestSupport.h"
#include "commlog/RecordAttributes.h"

namespace {

using commlogtest::AttachedBackend;
using commlogtest::CerrCapture;
using commlogtest::makeEntry;
using commlogtest::Reader;
using commlogtest::TempDir;
using commlogtest::TimeZone;
using CommunicationsLog::writeEntry;

class BackendRing : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.file("CommunicationsLog.db");
};

TEST_F(BackendRing, StaysAtItsSizeAndDropsTheOldestRows) {
    CerrCapture errors;
    {
        AttachedBackend<> log(file, 256);
        std::vector<std::uint8_t> frame(260);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<std::uint8_t>(i);
        }
        // Frames of every Modbus TCP size, so that rows differ as they do on a real channel.
        for (int i = 1; i <= 40000; ++i) {
            const std::size_t size = 7 + static_cast<std::size_t>(i) % 254;
            writeEntry(makeEntry(static_cast<std::uint16_t>(i), 3,
                                 std::vector<std::uint8_t>(frame.begin(), frame.begin() + size)));
        }
    }
    EXPECT_EQ(errors.text(), "");
    Reader reader(file);
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    EXPECT_EQ(std::filesystem::file_size(file), 256u * 4096);
    const auto newest = reader.integer("SELECT max(rowid) FROM log;");
    const auto oldest = reader.integer("SELECT min(rowid) FROM log;");
    const auto count = reader.integer("SELECT count(*) FROM log;");
    EXPECT_EQ(newest, 40000);  // no record failed
    EXPECT_GT(oldest, 1);
    EXPECT_EQ(count, newest - oldest + 1);  // only ever the oldest rows went
    // The ring keeps a useful amount of history, not just a handful of rows.
    EXPECT_GT(count, 1000);
    EXPECT_EQ(reader.integer(
                  "SELECT count(*) FROM log WHERE length(CAST(rawMessage AS BLOB)) != length;"),
              0);
}

// Sees the statements that the backend runs on its own connection, from whichever thread.
class TracedBackend : public SQLite_Backend_Prealloc {
public:
    TracedBackend(const boost::filesystem::path& path, std::int32_t pages)
        : SQLite_Backend_Prealloc(path, pages) {
        sqlite3_trace_v2(connection(), SQLITE_TRACE_STMT, &TracedBackend::trace, this);
    }
    // The base commits on its way out, after `statements` is gone.
    ~TracedBackend() { sqlite3_trace_v2(connection(), 0, nullptr, nullptr); }
    TracedBackend(const TracedBackend&) = delete;
    TracedBackend& operator=(const TracedBackend&) = delete;
    // Run by the test while the writer thread has nothing to store; the connection serialises
    // them with a commit that falls due meanwhile.
    std::int64_t rowCount() { return queryInteger("SELECT count(*) FROM log;"); }
    std::int64_t oldestRowid() { return queryInteger("SELECT min(rowid) FROM log;"); }

    std::vector<std::string> takeStatements() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(statements, {});
    }

private:
    static int trace(unsigned, void* context, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        auto* self = static_cast<TracedBackend*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->statements.emplace_back(sql ? sql : "");
        return 0;
    }

    std::mutex mutex;
    std::vector<std::string> statements;
};

TEST_F(BackendRing, WithRoomToSpareRecordsCostOnlyTheirInserts) {
    AttachedBackend<TracedBackend> log(file, 256);
    log.backend->takeStatements();
    for (std::uint16_t id = 1; id <= 50; ++id) {
        writeEntry(makeEntry(id));
    }
    log.waitUntilStored();
    const auto statements = log.backend->takeStatements();
    ASSERT_GE(statements.size(), 2u);
    EXPECT_EQ(statements.front(), "BEGIN TRANSACTION;");
    for (std::size_t i = 1; i < statements.size(); ++i) {
        // Single rows or several at once, as they reached the writer; a commit may fall due.
        if (statements[i] != "COMMIT;" && statements[i] != "BEGIN TRANSACTION;") {
            EXPECT_EQ(statements[i].rfind("INSERT INTO Log (", 0), 0u) << statements[i];
        }
    }
    EXPECT_EQ(log.backend->rowCount(), 50);
}

TEST_F(BackendRing, MakingRoomDeletesTheOldestTenth) {
    AttachedBackend<TracedBackend> log(file, 256);
    int deletions = 0;
    for (int i = 1; i <= 20000 && deletions < 3; ++i) {
        const std::int64_t before = log.backend->rowCount();
        const std::int64_t oldest = log.backend->oldestRowid();
        writeEntry(makeEntry(static_cast<std::uint16_t>(i)));
        log.waitUntilStored();
        const std::int64_t after = log.backend->rowCount();
        if (after != before + 1) {
            ++deletions;
            EXPECT_EQ(after, before - before / 10 + 1) << "record " << i;
            EXPECT_EQ(log.backend->oldestRowid(), oldest + before / 10) << "record " << i;
        }
    }
    EXPECT_EQ(deletions, 3);
}

TEST_F(BackendRing, CommitsASecondAfterTheBeginWithoutFurtherRowsAndAtOnceOnFlush) {
    using namespace std::chrono_literals;
    AttachedBackend<> log(file, 256);
    Reader reader(file);
    writeEntry(makeEntry(1));
    const auto begun = std::chrono::steady_clock::now();  // not before the transaction began
    writeEntry(makeEntry(2));
    const auto early = reader.integer("SELECT count(*) FROM log;");
    if (std::chrono::steady_clock::now() - begun < 1s) {
        EXPECT_EQ(early, 0);  // the transaction is not a second old yet
    }

    // No row follows: the writer commits the burst on its own once its transaction is due.
    std::int64_t committed = 0;
    while ((committed = reader.integer("SELECT count(*) FROM log;")) < 2 &&
           std::chrono::steady_clock::now() - begun < 30s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(committed, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s);

    writeEntry(makeEntry(3));  // opens the next transaction
    log.flush();
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 3);
    log.flush();  // nothing open: a second flush is harmless

    writeEntry(makeEntry(4));
    log.detach();  // the end of the writer stores and commits as well
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 4);
}

TEST_F(BackendRing, StoresEachKindOfEntry) {
    struct Case {
        std::uint8_t functionCode;
        std::vector<std::uint8_t> bytes;
        std::string errorMessage;
        const char* storedFunctionCode;
        const char* storedRawType;
        const char* storedRawHex;
    };
    const Case cases[] = {
        {0, {}, "read failed with result=0, errno=0", "0", "null", ""},
        {127, {0x00, 0x01, 0x02}, "", "127", "text", "000102"},
        {128, {0xff}, "", "-128", "text", "FF"},
        {131, {0, 7, 0, 0, 0, 3, 1, 0x83, 2}, "Exception code 0x02: Illegal data address",
         "-125", "text", "000700000003018302"},
        {255, {0x41, 0x00, 0x42}, "", "-1", "text", "410042"},
    };
    {
        AttachedBackend<> log(file, 256);
        std::uint16_t id = 0;
        for (const auto& c : cases) {
            writeEntry(makeEntry(++id, c.functionCode, c.bytes, c.errorMessage));
        }
        writeEntry(std::make_unique<CommunicationsLog::Entry>(
            "Response", "TCP/IP", "10.1.2.3", ":502", -7, 65535, 65535, 0, 3, nullptr, ""));
    }
    Reader reader(file);
    const auto rows = reader.rows(
        "SELECT functionCode, typeof(rawMessage), hex(rawMessage), length, errorMessage, "
        "direction, protocol, master, channelName, unitId, transactionId, protocolId "
        "FROM log ORDER BY rowid;");
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(static_cast<int>(c.functionCode));
        EXPECT_EQ(rows[i][0], c.storedFunctionCode);
        EXPECT_EQ(rows[i][1], c.storedRawType);
        EXPECT_EQ(rows[i][2], c.storedRawHex);
        EXPECT_EQ(rows[i][3], std::to_string(c.bytes.size()));
        EXPECT_EQ(rows[i][4], c.errorMessage);
        EXPECT_EQ(rows[i][5], "Request");
        EXPECT_EQ(rows[i][6], "TCP/IP");
        EXPECT_EQ(rows[i][7], "127.0.0.1");
        EXPECT_EQ(rows[i][8], "127.0.0.1:1502");
        EXPECT_EQ(rows[i][9], "1");
        EXPECT_EQ(rows[i][10], std::to_string(i + 1));
        EXPECT_EQ(rows[i][11], "0");
    }
    const auto& last = rows.back();
    EXPECT_EQ(last[1], "null");
    EXPECT_EQ(last[5], "Response");
    EXPECT_EQ(last[7], "10.1.2.3");
    EXPECT_EQ(last[8], ":502");
    EXPECT_EQ(last[9], "-7");
    EXPECT_EQ(last[10], "65535");
    EXPECT_EQ(last[11], "65535");
}

TEST_F(BackendRing, TimeStampsAreLocalTimeInExtendedIsoForm) {
    using namespace boost::posix_time;
    ptime before;
    {
        TimeZone zone("QVT-05:30");  // half an hour off whole hours, so no zone of the host matches
        AttachedBackend<> log(file, 256);
        before = second_clock::universal_time();
        writeEntry(makeEntry());
    }
    Reader reader(file);
    const auto stamp = reader.rows("SELECT dateTime FROM log;").at(0).at(0);
    // "YYYY-MM-DDTHH:MM:SS" and, only with microseconds, ".ffffff".
    ASSERT_TRUE(stamp.size() == 19 || stamp.size() == 26) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    const ptime stored = from_iso_extended_string(stamp);
    EXPECT_EQ(to_iso_extended_string(stored), stamp);
    const time_duration offset = stored - before;
    EXPECT_GE(offset, hours(5) + minutes(30) - seconds(1)) << stamp;
    EXPECT_LE(offset, hours(5) + minutes(30) + seconds(5)) << stamp;
}

TEST_F(BackendRing, ReaderHoldingAReadTransactionDoesNotBreakTheWriter) {
    CerrCapture errors;
    AttachedBackend<> log(file, 256);
    Reader reader(file);
    writeEntry(makeEntry(1));
    log.flush();

    reader.exec("BEGIN;");
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 1);  // now holds its read lock
    writeEntry(makeEntry(2));
    log.waitUntilStored();
    const auto begun = std::chrono::steady_clock::now();  // not before the transaction began
    std::this_thread::sleep_until(begun + std::chrono::milliseconds(1300));
    writeEntry(makeEntry(3));  // the commit that fell due found the reader's lock
    writeEntry(makeEntry(4));
    log.waitUntilStored();
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 1);  // the reader's snapshot
    reader.exec("COMMIT;");

    log.flush();
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 4);
    writeEntry(makeEntry(5));
    log.flush();
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 5);
    EXPECT_EQ(errors.text(), "");
}

// Lets a test roll the backend's transaction back behind its back, as SQLite itself does after
// some failures.
class RollbackBackend : public SQLite_Backend_Prealloc {
public:
    using SQLite_Backend_Prealloc::SQLite_Backend_Prealloc;
    void rollBack() { execute("ROLLBACK;"); }
};

TEST_F(BackendRing, TransactionRolledBackBySQLiteIsBegunAnew) {
    CerrCapture errors;
    AttachedBackend<RollbackBackend> log(file, 256);
    writeEntry(makeEntry(1));
    log.waitUntilStored();
    log.backend->rollBack();  // row 1 is gone with its transaction
    writeEntry(makeEntry(2));
    writeEntry(makeEntry(3));
    log.flush();
    Reader reader(file);
    EXPECT_EQ(reader.rows("SELECT transactionId FROM log ORDER BY rowid;"),
              (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
    // And the next transaction commits as usual.
    writeEntry(makeEntry(4));
    log.flush();
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 3);
    EXPECT_EQ(errors.text(), "");
}

TEST_F(BackendRing, FrameThatCannotBeStoredIsLostAloneAndReported) {
    CerrCapture errors;
    AttachedBackend<> log(file, 256);
    writeEntry(makeEntry(1));
    // Larger than the whole file: the insert fails for want of pages.
    EXPECT_NO_THROW(writeEntry(makeEntry(2, 3, std::vector<std::uint8_t>(2 << 20, 0x55))));
    writeEntry(makeEntry(3));
    log.flush();
    Reader reader(file);
    const auto ids = reader.rows("SELECT transactionId FROM log ORDER BY rowid;");
    // The rows of the open transaction stay: only the frame that cannot fit is lost.
    EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"1"}, {"3"}}));
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    const std::string text = errors.text();
    EXPECT_NE(text.find("Communications log: 1 frame(s) could not be stored"), std::string::npos)
        << text;
    EXPECT_NE(text.find("SQLite 13"), std::string::npos) << text;
}

}  // namespace

namespace {

// The same rows, stored into a ring of its own either with the batched statement wherever it
// applies or one at a time; returns the transaction identifiers the ring keeps.
std::vector<std::vector<std::string>> keptRows(const std::filesystem::path& file, bool batched,
                                               std::size_t& batches) {
    {
        SQLite_Backend_Prealloc backend(boost::filesystem::path(file.string()), 256);
        const std::string raw(29, '\x07');
        std::vector<std::string> errors;
        std::vector<CommunicationsLog::LogRow> rows;
        for (int i = 0; i < 30000; ++i) {
            CommunicationsLog::LogRow row;
            row.dateTime = "2026-12-19T05:00:00.123456";
            row.direction = i % 2 == 0 ? "Request" : "Response";
            row.protocol = "TCP/IP";
            row.master = "192.168.1.20";
            row.channelName = "0.0.0.0:502";
            row.unitId = 1;
            row.transactionId = static_cast<std::uint16_t>(i);
            // Sizes that vary, as on a real channel, so that the ring's decisions vary too.
            row.length = static_cast<std::uint32_t>(7 + i % 23);
            row.functionCode = 3;
            row.rawMessage = raw.data();
            row.errorMessage = i % 7 == 0 ? "Exception code 0x02: Illegal data address" : "";
            rows.push_back(row);
        }
        std::size_t i = 0;
        while (i < rows.size()) {
            if (batched && i + SQLite_Backend_Prealloc::batchRows <= rows.size() &&
                backend.storeBatch(&rows[i])) {
                i += SQLite_Backend_Prealloc::batchRows;
                ++batches;
            } else {
                backend.store(rows[i++]);
            }
        }
    }
    Reader reader(file);
    return reader.rows("SELECT rowid, transactionId FROM log ORDER BY rowid;");
}

}  // namespace

// Batches make their room before their first row, a few rows earlier than one row at a time
// would: the ring then keeps the newest rows without a gap, about as many of them.
TEST_F(BackendRing, BatchedRowsKeepTheNewestRowsAsOneAtATime) {
    std::size_t singleBatches = 0;
    std::size_t batches = 0;
    const auto single = keptRows(dir.file("single.db"), false, singleBatches);
    const auto batched = keptRows(dir.file("batched.db"), true, batches);
    ASSERT_GT(std::stoll(single.front()[0]), 1);  // the ring has turned over
    ASSERT_GT(std::stoll(batched.front()[0]), 1);
    // Most rows went in a batch at a time.
    EXPECT_GT(batches * SQLite_Backend_Prealloc::batchRows, std::size_t{30000} * 9 / 10);
    for (const auto* kept : {&single, &batched}) {
        EXPECT_EQ(kept->back(), (std::vector<std::string>{"30000", "29999"}));
        for (std::size_t i = 1; i < kept->size(); ++i) {
            ASSERT_EQ(std::stoll((*kept)[i][0]), std::stoll((*kept)[i - 1][0]) + 1) << i;
        }
    }
    const auto difference = static_cast<std::ptrdiff_t>(batched.size()) -
                            static_cast<std::ptrdiff_t>(single.size());
    EXPECT_LE(std::abs(difference), static_cast<std::ptrdiff_t>(single.size() / 10))
        << batched.size() << " rows kept in batches, " << single.size() << " one at a time";
}

TEST_F(BackendRing, RecordOfTheLoggingCoreIsStoredAsOneRow) {
    namespace attrs = boost::log::attributes;
    using Backend = SQLite_Backend_Prealloc;
    auto backend = boost::make_shared<Backend>(boost::filesystem::path(file.string()), 256);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    boost::log::core::get()->add_sink(sink);
    const auto& names = CommunicationsLog::recordAttributes();
    const char raw[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, static_cast<char>(0x83), 0x02};
    boost::log::attribute_set attributes;
    attributes.insert(names.dateTime,
                      attrs::constant<boost::posix_time::ptime>(
                          boost::posix_time::time_from_string("2026-12-19 05:06:07.000008")));
    attributes.insert(names.direction, attrs::constant<std::string>("Response"));
    attributes.insert(names.protocol, attrs::constant<std::string>("TCP/IP"));
    attributes.insert(names.master, attrs::constant<std::string>("10.0.0.9"));
    attributes.insert(names.channelName, attrs::constant<std::string>(":502"));
    attributes.insert(names.unitId, attrs::constant<std::int32_t>(1));
    attributes.insert(names.transactionId, attrs::constant<std::uint16_t>(7));
    attributes.insert(names.protocolId, attrs::constant<std::uint16_t>(0));
    attributes.insert(names.length, attrs::constant<std::uint32_t>(sizeof raw));
    attributes.insert(names.functionCode, attrs::constant<signed char>(-125));
    attributes.insert(names.rawMessage, attrs::constant<const char*>(raw));
    attributes.insert(names.errorMessage,
                      attrs::constant<std::string>("Exception code 0x02: Illegal data address"));
    auto core = boost::log::core::get();
    boost::log::record record = core->open_record(attributes);
    ASSERT_TRUE(record);
    core->push_record(boost::move(record));
    core->remove_sink(sink);
    sink.reset();
    backend.reset();

    Reader reader(file);
    EXPECT_EQ(reader.rows("SELECT dateTime, direction, master, channelName, transactionId, "
                          "functionCode, hex(rawMessage), errorMessage FROM log;"),
              (std::vector<std::vector<std::string>>{
                  {"2026-12-19T05:06:07.000008", "Response", "10.0.0.9", ":502", "7", "-125",
                   "000700000003018302", "Exception code 0x02: Illegal data address"}}));
}
