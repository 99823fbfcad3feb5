#pragma once

#include <chrono>
#include <cstdint>

namespace QuorvaneServer {

// Time since a point of the steady clock, kept in nanoseconds; paces the server's keep-alives and
// heartbeats.
class Stopwatch {
public:
    using Clock = std::chrono::steady_clock;

    Stopwatch() { reset(); }

    // Starts counting from now.
    void reset() { reset(Clock::now()); }
    // Starts counting from `start`, which may lie in the past.
    void reset(Clock::time_point start);

    double elapsedSeconds() const;
    // The point of the steady clock `seconds` after the start.
    Clock::time_point pointAfter(double seconds) const;

private:
    std::int64_t startNanoseconds = 0;
};

}  // namespace QuorvaneServer
