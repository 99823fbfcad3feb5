#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace CommunicationsLog {

// Writes instants as the log's time stamps: local time in the extended ISO 8601 form of the
// date-time library, "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when there are microseconds.
// Converts each second to local time once: the writer stamps many rows within one second.
// Not thread-safe; one per writer thread.
class LocalTimeText {
public:
    static constexpr std::size_t capacity = 32;

    // `utcMicroseconds` counts from the epoch; returns the length of the text written to `out`,
    // which is also terminated by a zero.
    std::size_t format(std::int64_t utcMicroseconds, char (&out)[capacity]);

private:
    std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
    char cachedText[20] = {};  // "YYYY-MM-DDTHH:MM:SS" of cachedSecond
};

}  // namespace CommunicationsLog
