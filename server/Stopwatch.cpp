/*
 * Keeps the start as a nanosecond count on the steady clock and works out both elapsed time and
 * later deadlines from it.
 */
#include "server/Stopwatch.h"

namespace QuorvaneServer {

void Stopwatch::reset(Clock::time_point start)
{
    startNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
}

double Stopwatch::elapsedSeconds() const
{
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<double>(now - startNanoseconds) / 1e9;
}

Stopwatch::Clock::time_point Stopwatch::pointAfter(double seconds) const
{
    // The cast truncates to whole clock ticks; negative `seconds` give a point before the start.
    const auto offset = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return Clock::time_point(std::chrono::nanoseconds(startNanoseconds)) + offset;
}

}  // namespace QuorvaneServer
