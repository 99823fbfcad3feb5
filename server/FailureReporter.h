#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace QuorvaneServer {

// Says the failures of the server's steps through `tell`, each line at once the first time and its
// repeats at most once a second with their count, so that a failure met on every step neither
// floods the log nor goes unsaid.
class FailureReporter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{1};

    using Tell = std::function<void(const std::string& line)>;

    explicit FailureReporter(Tell tell);
    FailureReporter(const FailureReporter&) = delete;
    FailureReporter& operator=(const FailureReporter&) = delete;

    void report(const std::string& line, Clock::time_point now = Clock::now());
    // Writes the count of each line whose repeats have waited a whole window; cheap when nothing
    // waits, so that the main loop may call it on every step.
    void flush(Clock::time_point now = Clock::now());
    // When flush has the next count to write; none while no repeats wait.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Window {
        Clock::time_point opened;
        std::size_t repeats = 0;
    };

    Tell tell_;
    // Only the lines reported in the last window or two, each with the repeats held back.
    std::map<std::string, Window> windows_;
};

}  // namespace QuorvaneServer
