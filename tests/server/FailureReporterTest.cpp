// The reporter of the server's step failures: a line at once, its repeats counted and told once a
// second, a line that stops failing forgotten.
#include <gtest/gtest.h>

#include <sstream>

#include "server/FailureReporter.h"

namespace {

using QuorvaneServer::FailureReporter;
using namespace std::chrono_literals;

class FailureReporterTest : public ::testing::Test {
protected:
    // What the reporter wrote since the last call.
    std::string written()
    {
        std::string text = out.str();
        out.str("");
        return text;
    }

    std::ostringstream out;
    FailureReporter reporter{[this](const std::string& line) { out << line << '\n'; }};
    const FailureReporter::Clock::time_point t0{};
};

TEST_F(FailureReporterTest, RepeatsWithinASecondAreHeldAndToldWithTheirCount)
{
    reporter.report("a failed: x", t0);
    EXPECT_EQ(written(), "a failed: x\n");
    // Nothing held back: no wake-up needed.
    EXPECT_FALSE(reporter.nextDue());
    for (int i = 1; i <= 40; ++i)
        reporter.report("a failed: x", t0 + i * 20ms);
    EXPECT_EQ(reporter.nextDue(), t0 + 1s);
    // Another line is not held back by the first.
    reporter.report("b failed: y", t0 + 500ms);
    EXPECT_EQ(written(), "b failed: y\n");

    reporter.flush(t0 + 999ms);
    EXPECT_EQ(written(), "");
    reporter.flush(t0 + 1s);
    EXPECT_EQ(written(), "a failed: x (repeated 40 times)\n");

    // Failing on, it is told again a second later; a line without repeats says nothing more.
    reporter.report("a failed: x", t0 + 1200ms);
    reporter.flush(t0 + 1500ms);
    EXPECT_EQ(written(), "");
    reporter.flush(t0 + 2s);
    EXPECT_EQ(written(), "a failed: x (repeated 1 time)\n");

    // Quiet for a whole second, a line is new again.
    reporter.flush(t0 + 3s);
    reporter.report("a failed: x", t0 + 3s);
    reporter.report("b failed: y", t0 + 3s);
    EXPECT_EQ(written(), "a failed: x\nb failed: y\n");
}

TEST_F(FailureReporterTest, AReportAlsoTellsTheCountsThatAreDue)
{
    reporter.report("a failed: x", t0);
    reporter.report("a failed: x", t0 + 10ms);
    written();
    reporter.report("c failed: z", t0 + 1100ms);
    EXPECT_EQ(written(), "a failed: x (repeated 1 time)\nc failed: z\n");
}

}  // namespace
