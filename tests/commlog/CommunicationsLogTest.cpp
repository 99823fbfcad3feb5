/*
 * Runs the log's process-wide entry points, from initialize to flush and shutdown, and then checks
 * what they left on disk. The fixture tests do the logging in a forked child and let the parent
 * open the database only after that child has ended, so a row counts only if it was really
 * committed. The last test needs no child: it puts a backend behind a writer within the test
 * process and lets several threads write to it at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "CommLogTestSupport.h"

namespace {

using commlogtest::AttachedBackend;
using commlogtest::makeEntry;
using commlogtest::Reader;
using commlogtest::TempDir;
using CommunicationsLog::writeEntry;

// The logging set-up happens once per process, so each of these runs in a child process of its
// own; the child answers through its exit code.
class CommunicationsLogProcess : public ::testing::Test {
protected:
    // Forked, not re-executed: the child must see this object's directory.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // The child leaves through exit or _exit, which do not destroy this object, so the directory
    // outlives it and the parent can still read the file.
    TempDir dir;
    // The log path is relative to the working directory, so each child first changes into dir; the
    // parent's own working directory stays as it was.
    std::filesystem::path logFile() const { return dir.file("Logs/CommunicationsLog.db"); }
};

TEST_F(CommunicationsLogProcess, InitializeMakesTheFolderAndTheEndOfTheProcessCommits) {
    // std::exit runs the process's exit handlers and static destructors, and the two rows rely on
    // that for their commit, as the child calls neither flush nor shutdown.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path());
            CommunicationsLog::initialize();
            writeEntry(makeEntry(1));
            writeEntry(makeEntry(2));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Checked before the Reader is made, because Reader opens with the create flag and could make
    // an empty database itself.
    ASSERT_TRUE(std::filesystem::exists(logFile()));
    Reader reader(logFile());
    // The file has its full size even with two rows in it: 256 pages of 4096 bytes are 1,048,576
    // bytes.
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    EXPECT_EQ(std::filesystem::file_size(logFile()), 256u * 4096);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 2);
}

TEST_F(CommunicationsLogProcess, ShutdownCommitsAndLaterFramesAreIgnored) {
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path());
            CommunicationsLog::initialize();
            writeEntry(makeEntry(1));
            CommunicationsLog::shutdown();
            writeEntry(makeEntry(2));
            _exit(0);  // no teardown: only the shutdown can have committed
        },
        ::testing::ExitedWithCode(0), "");
    Reader reader(logFile());
    EXPECT_EQ(reader.rows("SELECT transactionId FROM log;"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(CommunicationsLogProcess, FailuresAreReportedOncePerIntervalAndTheServiceGoesOn) {
    // The captured text goes back to the real stderr because EXPECT_EXIT matches its pattern
    // there. Exit code 3 means that the five failures gave no report line or more than one.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path());
            CommunicationsLog::initialize();
            std::ostringstream captured;
            auto* previous = std::cerr.rdbuf(captured.rdbuf());
            for (std::uint16_t id = 1; id <= 5; ++id) {
                // 2 << 20 is 2,097,152 bytes, twice the size of the whole file.
                writeEntry(makeEntry(id, 3, std::vector<std::uint8_t>(2 << 20, 1)));  // too large
            }
            writeEntry(makeEntry(6));
            CommunicationsLog::flush();  // the writer thread reports what it could not store
            std::cerr.rdbuf(previous);
            const std::string text = captured.str();
            const auto lines = std::count(text.begin(), text.end(), '\n');
            std::cerr << text;
            std::exit(lines == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "Communications log: 1 frame\\(s\\) could not be stored");
    Reader reader(logFile());
    EXPECT_EQ(reader.rows("SELECT transactionId FROM log;"),
              (std::vector<std::vector<std::string>>{{"6"}}));
}

// Where no file can be made the service goes on without frame logging: said once, with the file
// and the reason, and the frames counted until the log closes.
TEST_F(CommunicationsLogProcess, WithoutAFileTheLogIsOffAndSaysSo) {
    // A plain file named Logs blocks the folder. Three writes give a count of 2, since the null
    // entry is not a frame.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path());
            std::ofstream("Logs") << "a file where the folder should be";
            const bool logging = CommunicationsLog::initialize();
            writeEntry(makeEntry(1));
            writeEntry(nullptr);
            writeEntry(makeEntry(2));
            CommunicationsLog::flush();
            CommunicationsLog::shutdown();
            std::exit(logging ? 3 : 0);
        },
        ::testing::ExitedWithCode(0),
        "QuorvaneServer: The communications log \"" + dir.path().string() +
            "/Logs/CommunicationsLog.db\" cannot be made: SQLite error upon open to database. \\(SQLite 14: "
            "unable to open database file\\); the service runs without frame logging[^\n]*\n"
            "QuorvaneServer: The communications log [^\n]* was still off when the log closed; 2 frame\\(s\\) "
            "were not logged.\n$");
}

TEST(CommunicationsLog, ConcurrentWritersEachStoreEveryFrameInOrder) {
    TempDir dir;
    const auto file = dir.file("log.db");
    constexpr int threads = 6;
    constexpr int perThread = 800;
    {
        // The inner block destroys the log, and so commits, before the Reader counts 6 * 800 =
        // 4800 rows.
        AttachedBackend<> log(file, 2048);  // large enough that nothing is deleted
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    // The transaction identifier carries the position within a thread and unitId
                    // the thread, so that each sequence can be picked out of the mixed rows.
                    auto entry = makeEntry(static_cast<std::uint16_t>(i), 3);
                    entry->unitId = t;
                    writeEntry(std::move(entry));
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }
    Reader reader(file);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), threads * perThread);
    for (int t = 0; t < threads; ++t) {
        // Within one writer, rows follow the order of its calls.
        const auto rows =
            reader.rows("SELECT transactionId FROM log WHERE unitId = " + std::to_string(t) +
                        " ORDER BY rowid;");
        // Stops the test on a short result, which the loop below would index past its end.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) {
            ASSERT_EQ(rows[i][0], std::to_string(i)) << "writer " << t;
        }
    }
}

}  // namespace
