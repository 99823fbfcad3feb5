/*
 * Checks how LogDatabase deals with a file that is unusable, missing or locked. The fixture gives
 * each test a folder of its own and collects the report lines; tests prepare the file or its
 * folder, open the database, store rows and look at the reports and the file. Recovery after
 * opening has no call of its own here: it comes with a store once retryInterval or checkInterval
 * has passed, which is why tests wait first and store afterwards, then flush so that the rows can
 * be read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "CommLogTestSupport.h"
#include "commlog/LogDatabase.h"

namespace {

using CommunicationsLog::LogDatabase;
using commlogtest::Reader;
using commlogtest::TempDir;

// Rows differ only in transactionId, by which a test can tell which one survived.
CommunicationsLog::LogRow row(std::uint16_t transactionId) {
    CommunicationsLog::LogRow made;
    made.dateTime = "2026-01-01T00:00:00";
    made.direction = "Request";
    made.protocol = "TCP/IP";
    made.master = "127.0.0.1";
    made.channelName = "127.0.0.1:1502";
    made.unitId = 1;
    made.transactionId = transactionId;
    return made;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Counts over a connection of its own, which sees committed rows only, so callers flush first.
std::int64_t rowsIn(const std::filesystem::path& file) {
    Reader reader(file);
    return reader.integer("SELECT count(*) FROM log;");
}

// A log in a folder of its own, with every report it makes.
class LogFile : public testing::Test {
protected:
    // Reads file at the time of the call, so a test can point it elsewhere first. The callback
    // writes into the fixture, which outlives a database held by the test body.
    std::unique_ptr<LogDatabase> open() {
        return std::make_unique<LogDatabase>(boost::filesystem::path(file.string()), 256,
                                             [this](const std::string& line) { reports.push_back(line); });
    }
    // Waits out the time after which the database looks after its file again.
    static void waitFor(std::chrono::seconds interval) {
        std::this_thread::sleep_for(interval + std::chrono::milliseconds(100));
    }
    std::string quoted() const { return "\"" + file.string() + "\""; }

    TempDir dir;
    std::filesystem::path file = dir.file("CommunicationsLog.db");
    std::vector<std::string> reports;
};

TEST_F(LogFile, AnUnusableFileIsSetAsideAndANewOneMade) {
    const std::string garbage(5000, 'x');
    put(file, garbage);
    put(file.string() + "-journal", "not a journal either");
    auto database = open();
    ASSERT_FALSE(database->isOff());
    EXPECT_EQ(contents(file.string() + ".bad"), garbage);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal")) << "it would be rolled into the new file";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("The communications log " + quoted() + " cannot be used: ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("file is not a database"), std::string::npos) << reports[0];
    // Inserting before the last character puts .bad inside the closing quote.
    EXPECT_NE(reports[0].find("it is kept as " + quoted().insert(quoted().size() - 1, ".bad")), std::string::npos)
        << reports[0];
    database->store(row(7));
    database->flush();
    EXPECT_EQ(rowsIn(file), 1);
}

// Where no file can be made, frames are counted, the state is told once, and the file is tried
// again until it can be made.
TEST_F(LogFile, WithoutAFileLoggingIsOffUntilOneCanBeMade) {
    const auto folder = dir.file("Logs");
    file = folder / "CommunicationsLog.db";
    put(folder, "a plain file where the folder belongs");
    auto database = open();
    ASSERT_TRUE(database->isOff());
    EXPECT_TRUE(database->wantsAttention());
    for (std::uint16_t i = 0; i < 3; ++i) database->store(row(i));
    CommunicationsLog::LogRow batch[SQLite_Backend_Prealloc::batchRows];
    // True although nothing is stored: while logging is off, a batch is counted as not logged and
    // is done with.
    EXPECT_TRUE(database->storeBatch(batch));
    database->commitIfDue();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("The communications log " + quoted() + " cannot be made: ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("the service runs without frame logging"), std::string::npos) << reports[0];

    waitFor(LogDatabase::retryInterval);
    database->store(row(10));
    EXPECT_TRUE(database->isOff());
    EXPECT_EQ(reports.size(), 1u) << "told once, not at every try";

    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    waitFor(LogDatabase::retryInterval);
    // The file is tried again before the row is stored, so this row already lands in it.
    database->store(row(11));
    database->flush();
    ASSERT_FALSE(database->isOff());
    EXPECT_EQ(rowsIn(file), 1);
    ASSERT_EQ(reports.size(), 2u);
    // The 4 are rows 0, 1, 2 and 10; row 11 is stored and not counted.
    EXPECT_EQ(reports[1], "The communications log " + quoted() + " is written again; " +
                              std::to_string(4 + SQLite_Backend_Prealloc::batchRows) +
                              " frame(s) were not logged while it was off.");
}

TEST_F(LogFile, StillOffWhenClosedTellsTheFramesNotLogged) {
    file = dir.file("Logs") / "CommunicationsLog.db";
    put(dir.file("Logs"), "");
    auto database = open();
    database->store(row(1));
    database->store(row(2));
    // Closing is what brings out the second report.
    database.reset();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "The communications log " + quoted() +
                              " was still off when the log closed; 2 frame(s) were not logged.");
}

TEST_F(LogFile, AFileDeletedWhileInUseIsMadeAnew) {
    auto database = open();
    database->store(row(1));
    database->flush();
    // On POSIX systems an open file can still be written after its name is removed, so stores
    // could go on without an error; a look at the path is needed to notice the loss.
    std::filesystem::remove(file);
    waitFor(LogDatabase::checkInterval);
    database->store(row(2));
    database->flush();
    ASSERT_TRUE(std::filesystem::exists(file));
    Reader reader(file);
    // Row 1 went with the deleted file.
    EXPECT_EQ(reader.integer("SELECT transactionId FROM log;"), 2);
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "The communications log " + quoted() + " was deleted or moved while in use; a new one is made.");
}

// A file that another program holds locked is no unusable file: it is left alone and tried again.
TEST_F(LogFile, AFileHeldLockedIsNotSetAside) {
    // Makes a good file and closes it, so that there is something to lock.
    open().reset();
    auto holder = std::make_unique<Reader>(file);
    holder->exec("BEGIN EXCLUSIVE;");
    auto database = open();
    EXPECT_TRUE(database->isOff());
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad"));
    database->store(row(1));
    holder->exec("COMMIT;");
    holder.reset();
    waitFor(LogDatabase::retryInterval);
    database->store(row(2));
    database->flush();
    EXPECT_FALSE(database->isOff());
    // Only row 2: row 1 came while the file was locked and logging was off.
    EXPECT_EQ(rowsIn(file), 1);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad"));
}

}  // namespace
