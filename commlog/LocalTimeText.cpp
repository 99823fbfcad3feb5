#include "commlog/LocalTimeText.h"

#include <time.h>

#include <cstring>

namespace CommunicationsLog {

namespace {

// Writes `digits` decimal digits of value, most significant first.
char* putDigits(char* out, long long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

}  // namespace

std::size_t LocalTimeText::format(std::int64_t utcMicroseconds, char (&out)[capacity]) {
    std::int64_t second = utcMicroseconds / 1000000;
    std::int64_t micro = utcMicroseconds % 1000000;
    if (micro < 0) {
        micro += 1000000;
        --second;
    }
    if (second != cachedSecond) {
        // Whole seconds carry the whole offset: a change of zone or of daylight saving time
        // happens on a second, so the cache cannot straddle one.
        const time_t seconds = static_cast<time_t>(second);
        tm local{};
        localtime_r(&seconds, &local);
        char* text = putDigits(cachedText, local.tm_year + 1900LL, 4);
        *text++ = '-';
        text = putDigits(text, local.tm_mon + 1, 2);
        *text++ = '-';
        text = putDigits(text, local.tm_mday, 2);
        *text++ = 'T';
        text = putDigits(text, local.tm_hour, 2);
        *text++ = ':';
        text = putDigits(text, local.tm_min, 2);
        *text++ = ':';
        putDigits(text, local.tm_sec, 2);
        cachedSecond = second;
    }
    std::memcpy(out, cachedText, sizeof cachedText - 1);
    std::size_t length = sizeof cachedText - 1;
    if (micro != 0) {
        out[length++] = '.';
        putDigits(out + length, micro, 6);
        length += 6;
    }
    out[length] = '\0';
    return length;
}

}  // namespace CommunicationsLog
