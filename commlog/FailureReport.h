#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace CommunicationsLog {

// Rate-limited report of frames that could not be stored: a failing database would otherwise
// write one line per Modbus frame. Thread-safe.
class FailureReport {
public:
    FailureReport(std::chrono::steady_clock::duration interval, std::ostream& out)
        : interval(interval), out(out) {}
    FailureReport(const FailureReport&) = delete;
    FailureReport& operator=(const FailureReport&) = delete;

    // One frame is lost. Reported at once unless a report was written less than an interval ago.
    void lost(const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        ++unreported;
        lastReason = reason;
        reportIfDue();
    }

    // Reports the frames lost since the last report once an interval has passed, so that the
    // end of a burst of failures is not left untold. Cheap while nothing is pending.
    void poll() {
        if (unreported.load(std::memory_order_relaxed) == 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        reportIfDue();
    }

    // Reports the frames lost since the last report at once, whenever that was: the log is
    // ending and there will be no later report.
    void reportNow() {
        std::lock_guard<std::mutex> lock(mutex);
        reported = false;
        reportIfDue();
    }

    // Lost frames wait to be reported.
    bool hasUnreported() const { return unreported.load(std::memory_order_relaxed) != 0; }

private:
    void reportIfDue() {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t count = unreported.load(std::memory_order_relaxed);
        if (count == 0 || (reported && now - lastReport < interval)) {
            return;
        }
        out << "Communications log: " << count
            << " frame(s) could not be stored and are lost: " << lastReason << '\n';
        out.flush();
        unreported.store(0, std::memory_order_relaxed);
        reported = true;
        lastReport = now;
    }

    const std::chrono::steady_clock::duration interval;
    std::ostream& out;
    std::mutex mutex;
    // Written under the mutex; read without it by poll, to skip the lock in the common case.
    std::atomic<std::uint64_t> unreported{0};
    std::string lastReason;
    bool reported = false;
    std::chrono::steady_clock::time_point lastReport{};
};

}  // namespace CommunicationsLog
