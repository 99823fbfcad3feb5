#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CommLogTestSupport.h"

namespace {

using commlogtest::AttachedBackend;
using commlogtest::CerrCapture;
using commlogtest::makeEntry;
using commlogtest::Reader;
using commlogtest::TempDir;
using CommunicationsLog::writeEntry;
using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(LogWriter, FullQueueLosesOnlyTheFramesBeyondItWhileTheCallerGoesOn) {
    CerrCapture errors;
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    constexpr std::size_t capacity = 100;
    AttachedBackend<> log(file, 256, capacity);
    writeEntry(makeEntry(0));
    log.flush();

    // Another connection keeps the file to itself, as a tool reading the log could.
    Reader holder(file);
    holder.exec("BEGIN EXCLUSIVE;");
    writeEntry(makeEntry(1));
    ASSERT_TRUE(eventually([&] { return log.writer->queuedFrames() == 0; }))
        << "the writer thread did not take the frame";
    // The writer thread waits for the lock with frame 1. Were writeEntry to wait for the
    // database, this thread, which holds the lock, could never get past the loop.
    for (std::uint16_t id = 2; id < 2 + capacity + 50; ++id) {
        writeEntry(makeEntry(id));
    }
    EXPECT_EQ(log.writer->queuedFrames(), capacity);
    EXPECT_EQ(log.writer->droppedFrames(), 50u);
    holder.exec("COMMIT;");

    log.flush();
    const auto rows = holder.rows("SELECT transactionId FROM log ORDER BY rowid;");
    ASSERT_EQ(rows.size(), 2 + capacity);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i][0], std::to_string(i)) << "row " << i;
    }
    // The first loss is told at once, the rest with the next report.
    EXPECT_EQ(errors.text().rfind("Communications log: 1 frame(s) could not be stored and are "
                                  "lost: the queue to the database is full\n",
                                  0),
              0u)
        << errors.text();
}

// The nice value of this process's thread named `name`, read from /proc; nullopt when none is.
std::optional<int> niceOfThread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) {
            continue;
        }
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // After the name in parentheses: state is field 3, nice field 19.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i < 19; ++i) {
            fields >> field;
        }
        int nice = 0;
        fields >> nice;
        return nice;
    }
    return std::nullopt;
}

TEST(LogWriter, WriterThreadRunsAboveTheChannelsWhereAllowedAndLeavesTheCallerAlone) {
    TempDir dir;
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, 0);
    AttachedBackend<> log(dir.file("CommunicationsLog.db"), 256);
    writeEntry(makeEntry(0));
    log.flush();
    const std::optional<int> writer = niceOfThread("commlog writer");
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NICE, &limit), 0);
    const bool allowed = ::geteuid() == 0 || limit.rlim_cur == RLIM_INFINITY ||
                         20 - static_cast<int>(limit.rlim_cur) < before;
    if (!allowed) {
        EXPECT_EQ(*writer, before);
        GTEST_SKIP() << "this process may not lower a nice value";
    }
    EXPECT_LT(*writer, before);
    EXPECT_GE(*writer, std::max(before - CommunicationsLog::LogWriter::writerNiceBoost, -20));
}

TEST(LogWriter, StopStoresWhatIsQueuedAndIgnoresWhatComesAfter) {
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    {
        AttachedBackend<> log(file, 256);
        for (std::uint16_t id = 1; id <= 300; ++id) {
            writeEntry(makeEntry(id));
        }
        log.writer->stop();
        writeEntry(makeEntry(301));
        log.writer->flush();  // returns at once: nothing is left to store
        EXPECT_EQ(log.writer->droppedFrames(), 0u);
    }
    Reader reader(file);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM log;"), 300);
    EXPECT_EQ(reader.integer("SELECT max(transactionId) FROM log;"), 300);
}

TEST(LogWriter, StopGivesUpOnAFileLockedForGoodAndReportsTheFramesLost) {
    CerrCapture errors;
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    AttachedBackend<> log(file, 256);
    writeEntry(makeEntry(0));
    log.flush();
    Reader holder(file);
    holder.exec("BEGIN EXCLUSIVE;");
    for (std::uint16_t id = 1; id <= 20; ++id) {
        writeEntry(makeEntry(id));
    }
    // Returns once its retries have run out, though the lock is never given up meanwhile.
    log.detach();
    holder.exec("COMMIT;");
    EXPECT_EQ(holder.integer("SELECT count(*) FROM log;"), 1);
    // The first loss at once, the rest when the writer ends.
    const std::string text = errors.text();
    EXPECT_NE(text.find("Communications log: 1 frame(s) could not be stored and are lost: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Communications log: 19 frame(s) could not be stored and are lost: the "
                        "database stayed locked while the log was stopped\n"),
              std::string::npos)
        << text;
}

// Channel threads write at once, each into a queue of its own; the writer takes them in turns.
// Every frame must arrive, and those of one channel in the order written, also across the
// threads that end while the writer runs and the threads that start after them.
TEST(LogWriter, ManyChannelThreadsAreStoredCompletelyAndEachInItsOrder) {
    TempDir dir;
    const auto file = dir.file("CommunicationsLog.db");
    constexpr int channels = 16;
    constexpr int framesPerChannel = 2000;
    {
        // Big enough that the bound never binds: nothing may be lost here.
        AttachedBackend<> log(file, 4096);
        auto channel = [](int number, int first, int last) {
            const std::string name = "127.0.0.1:" + std::to_string(1502 + number);
            const std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
            for (int id = first; id < last; ++id) {
                writeEntry(std::make_unique<CommunicationsLog::Entry>(
                    id % 2 == 0 ? "Request" : "Response", "TCP/IP", "127.0.0.1", name, number,
                    static_cast<std::uint16_t>(id), 0, static_cast<std::uint32_t>(bytes.size()), 3,
                    bytes.data(), ""));
            }
        };
        // Each channel in two threads one after the other: a thread that ends leaves its queue
        // to be drained, and the next one of the channel must not overtake it.
        for (int half = 0; half < 2; ++half) {
            std::vector<std::thread> threads;
            for (int number = 0; number < channels; ++number) {
                threads.emplace_back(channel, number, half * framesPerChannel / 2,
                                     (half + 1) * framesPerChannel / 2);
            }
            for (auto& thread : threads) {
                thread.join();
            }
            if (half == 0) {
                log.waitUntilStored();
            }
        }
        log.flush();
        EXPECT_EQ(log.writer->droppedFrames(), 0u);
        EXPECT_EQ(log.writer->queuedFrames(), 0u);
    }
    Reader reader(file);
    std::map<int, int> next;
    for (const auto& row : reader.rows("SELECT unitId, transactionId, channelName FROM log "
                                       "ORDER BY rowid;")) {
        const int number = std::stoi(row[0]);
        ASSERT_EQ(row[2], "127.0.0.1:" + std::to_string(1502 + number));
        ASSERT_EQ(std::stoi(row[1]), next[number]) << "channel " << number;
        ++next[number];
    }
    ASSERT_EQ(next.size(), std::size_t{channels});
    for (const auto& [number, count] : next) {
        EXPECT_EQ(count, framesPerChannel) << "channel " << number;
    }
}

}  // namespace
