/*
 * Checks where ServiceLog sends its lines and that concurrent writers do not mix them. Attachments
 * nest by scope: the innermost receives the lines, and its destruction brings back the one before.
 */
#include "foundation/ServiceLog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ServiceLogTest, ReportsGoToStandardErrorAndTheAttachedLogAnnouncementsToStandardOutput)
{
    std::ostringstream outer;
    std::ostringstream inner;
    ServiceLog::write("lost: no log attached");
    {
        const ServiceLog::Attachment a(outer);
        ServiceLog::write("Service control handle registration succeeded.");
        {
            const ServiceLog::Attachment b(inner);
            ::testing::internal::CaptureStderr();
            // The prefix appears on standard error only; the attached log gets the bare text.
            ServiceLog::report("\"x\" cannot be used: why.");
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "QuorvaneServer: \"x\" cannot be used: why.\n");
            ::testing::internal::CaptureStdout();
            // Goes to standard output alone, as the final content of inner confirms.
            ServiceLog::announce("listening");
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QuorvaneServer: listening\n");
        }
        ServiceLog::write("back to the outer log");
    }
    ServiceLog::write("lost again");
    EXPECT_EQ(outer.str(), "Service control handle registration succeeded.\nback to the outer log\n");
    EXPECT_EQ(inner.str(), "\"x\" cannot be used: why.\n");
}

TEST(ServiceLogTest, LinesFromManyThreadsStayWhole)
{
    std::ostringstream log;
    const ServiceLog::Attachment attached(log);
    // Any interleaving would change a line's length or split it, so comparing whole lines is
    // enough to notice it.
    const std::string line(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                ServiceLog::write(line);
        });
    }
    // All writers must finish before log.str() reads the stream.
    for (auto& t : threads)
        t.join();
    std::istringstream lines(log.str());
    int count = 0;
    for (std::string read; std::getline(lines, read); ++count)
        ASSERT_EQ(read, line);
    // Comparing lines cannot reveal lost ones; the count of 1600 does.
    EXPECT_EQ(count, 8 * 200);
}

}  // namespace
