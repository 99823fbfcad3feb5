#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CommLogTestSupport.h"

namespace {

using commlogtest::Reader;
using commlogtest::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A frame must be committed about a second after it was written; the rest of the margin is for a
// loaded machine.
constexpr auto committedWithin = 2s;

// One process writing frames into a log of its own, killed at a chosen moment.
struct Writer {
    Writer(const char* mode, Clock::duration killAfter) : mode(mode), killAfter(killAfter) {}
    ~Writer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void start() {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
            ::execl(QV_LOG_WRITER_PROCESS, QV_LOG_WRITER_PROCESS, dir.path().c_str(), mode,
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(ends[1]);
        fd = ends[0];
    }

    // Takes what the process has told; false at its end.
    bool read() {
        std::int64_t numbers[512];
        const ssize_t got = ::read(fd, numbers, sizeof numbers);
        if (got <= 0) {
            return false;
        }
        pending.append(reinterpret_cast<const char*>(numbers), static_cast<std::size_t>(got));
        const auto now = Clock::now();
        while (pending.size() >= sizeof(std::int64_t)) {
            std::int64_t number;
            std::memcpy(&number, pending.data(), sizeof number);
            pending.erase(0, sizeof number);
            if (number < 0) {
                readyAt = now;
            } else {
                written.push_back({number, now});
            }
        }
        return true;
    }

    void killIfDue(Clock::time_point now) {
        if (readyAt && !killedAt && now >= *readyAt + killAfter) {
            killedAt = Clock::now();
            ::kill(pid, SIGKILL);
        }
    }

    std::filesystem::path logFile() const { return dir.file("Logs/CommunicationsLog.db"); }

    TempDir dir;
    const char* mode;
    Clock::duration killAfter;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    std::optional<Clock::time_point> readyAt;
    std::optional<Clock::time_point> killedAt;
    struct Written {
        std::int64_t number;
        Clock::time_point seen;  // no earlier than the frame was written
    };
    std::vector<Written> written;
};

TEST(LogKill, KilledWriterLeavesASoundFileWithEveryFrameOlderThanAboutASecond) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto between = [&random](double low, double high) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            std::uniform_real_distribution<double>(low, high)(random)));
    };
    std::vector<std::unique_ptr<Writer>> writers;
    // Killed early, maybe before any commit; later, with the ring turning over; and after a
    // burst followed by silence, which only the writer's own commit can have stored.
    writers.push_back(std::make_unique<Writer>("steady", between(0.05, 1.0)));
    writers.push_back(std::make_unique<Writer>("steady", between(2.5, 4.5)));
    writers.push_back(std::make_unique<Writer>("steady", between(2.5, 4.5)));
    writers.push_back(std::make_unique<Writer>("burst", between(2.5, 3.5)));
    for (auto& writer : writers) {
        writer->start();
    }

    // Read everything the writers tell until each has been killed and its pipe has closed.
    const auto deadline = Clock::now() + 60s;
    std::vector<bool> open(writers.size(), true);
    while (std::find(open.begin(), open.end(), true) != open.end()) {
        ASSERT_LT(Clock::now(), deadline) << "a writer did not get ready or did not end";
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < writers.size(); ++i) {
            fds.push_back({open[i] ? writers[i]->fd : -1, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 5);
        for (std::size_t i = 0; i < writers.size(); ++i) {
            if (open[i] && (fds[i].revents & (POLLIN | POLLHUP)) != 0 && !writers[i]->read()) {
                open[i] = false;
            }
            writers[i]->killIfDue(Clock::now());
        }
    }

    for (auto& writer : writers) {
        SCOPED_TRACE(std::string(writer->mode) + ", killed after " +
                     std::to_string(std::chrono::duration<double>(writer->killAfter).count()) +
                     " s");
        int status = 0;
        ASSERT_EQ(::waitpid(writer->pid, &status, 0), writer->pid);
        writer->pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(writer->killedAt.has_value());

        Reader reader(writer->logFile());  // rolls back what the killed process left open
        EXPECT_EQ(reader.rows("PRAGMA integrity_check;"),
                  (std::vector<std::vector<std::string>>{{"ok"}}));
        EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
        EXPECT_EQ(std::filesystem::file_size(writer->logFile()), 256u * 4096);

        // The ring keeps an unbroken run of the newest frames, in the order written.
        const auto rows = reader.rows("SELECT unitId FROM log ORDER BY rowid;");
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(std::stoll(rows[i][0]), std::stoll(rows[i - 1][0]) + 1) << "row " << i;
        }
        const std::int64_t newestStored = rows.empty() ? -1 : std::stoll(rows.back()[0]);
        std::int64_t mustBeStored = -1;
        for (const auto& frame : writer->written) {
            if (frame.seen + committedWithin <= *writer->killedAt) {
                mustBeStored = frame.number;
            }
        }
        const std::int64_t newestWritten =
            writer->written.empty() ? -1 : writer->written.back().number;
        EXPECT_GE(newestStored, mustBeStored) << newestWritten << " written";
        // At most the frame being told when the kill came was stored without being told.
        EXPECT_LE(newestStored, newestWritten + 1);
        if (std::string(writer->mode) == "burst") {
            EXPECT_EQ(newestStored, 2999);
            EXPECT_EQ(rows.size(), 3000u);
        }
    }
}

}  // namespace
