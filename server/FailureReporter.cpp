/*
 * Tells a new failure line at once and counts its repeats in a window per line; once that is over,
 * flush tells the count and opens a fresh window, or drops one without repeats.
 */
#include "server/FailureReporter.h"

#include <utility>

namespace QuorvaneServer {

FailureReporter::FailureReporter(Tell tell) : tell_(std::move(tell)) {}

void FailureReporter::report(const std::string& line, Clock::time_point now)
{
    // Expired windows go first, so a line whose window ended without repeats is told at once again
    // instead of being counted.
    flush(now);
    const auto [window, opened] = windows_.try_emplace(line, Window{now, 0});
    if (opened)
        tell_(line);
    else
        ++window->second.repeats;
}

void FailureReporter::flush(Clock::time_point now)
{
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& window = it->second;
        if (now - window.opened < kWindow) {
            ++it;
            continue;
        }
        if (window.repeats == 0) {
            it = windows_.erase(it);
            continue;
        }
        tell_(it->first + " (repeated " + std::to_string(window.repeats) +
              (window.repeats == 1 ? " time)" : " times)"));
        // A failure that goes on is counted again for the next report.
        window = Window{now, 0};
        ++it;
    }
}

std::optional<FailureReporter::Clock::time_point> FailureReporter::nextDue() const
{
    std::optional<Clock::time_point> due;
    for (const auto& [line, window] : windows_) {
        // A window without repeats sets no deadline: it has nothing to tell, and its removal can
        // wait for any later flush.
        if (window.repeats > 0 && (!due || window.opened + kWindow < *due))
            due = window.opened + kWindow;
    }
    return due;
}

}  // namespace QuorvaneServer
