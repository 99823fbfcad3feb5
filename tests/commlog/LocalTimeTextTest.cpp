#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "CommLogTestSupport.h"
#include "commlog/LocalTimeText.h"

namespace {

using commlogtest::TimeZone;
using CommunicationsLog::LocalTimeText;

TEST(LocalTimeText, WritesLocalTimeWithMicrosecondsOnlyWhenThereAreAny) {
    TimeZone zone("QVT-01:30");  // an hour and a half east of UTC
    struct Case {
        std::int64_t utcMicroseconds;
        const char* text;
    };
    // In this order: the cache of one second must give way to the next and to an earlier one.
    const Case cases[] = {
        {0, "1970-01-01T01:30:00"},
        {1, "1970-01-01T01:30:00.000001"},
        {999999, "1970-01-01T01:30:00.999999"},
        {1000000, "1970-01-01T01:30:01"},
        {-1, "1970-01-01T01:29:59.999999"},
        {1797642367000008, "2026-12-19T02:36:07.000008"},
    };
    LocalTimeText format;
    for (const auto& c : cases) {
        char text[LocalTimeText::capacity];
        const std::size_t length = format.format(c.utcMicroseconds, text);
        EXPECT_EQ(std::string(text, length), c.text) << c.utcMicroseconds;
        EXPECT_EQ(text[length], '\0');
    }
}

}  // namespace
