/*
 * Checks the lines that FailureReport writes to the stream it is given. A first loss is told at
 * once; later ones within the interval are added up and told as one line with the latest reason,
 * by a poll after the interval or by reportNow without waiting. The last test sums the counts of
 * lines written from several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "commlog/FailureReport.h"

namespace {

using CommunicationsLog::FailureReport;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::ostringstream& out) {
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

TEST(FailureReport, OneLinePerIntervalAndTheRestAfterwards) {
    std::ostringstream out;
    // Long enough that the five losses below fall into one interval on a loaded machine.
    constexpr auto kInterval = 1000ms;
    FailureReport report(kInterval, out);
    report.poll();  // nothing lost, nothing said
    EXPECT_EQ(out.str(), "");

    for (int i = 0; i < 5; ++i) {
        // One loss is told with the first reason and four stay pending; the fifth carries another
        // text, so the later line shows that the latest reason wins.
        report.lost(i < 4 ? "disk I/O error" : "database or disk is full");
        report.poll();
    }
    // Taken after the first report, so a full interval from here surely lies past the one that
    // report began.
    const auto firstReportBefore = std::chrono::steady_clock::now();
    ASSERT_EQ(
        lines(out),
        std::vector<std::string>{
            "Communications log: 1 frame(s) could not be stored and are lost: disk I/O error"});

    std::this_thread::sleep_until(firstReportBefore + kInterval + 50ms);
    report.poll();  // the four lost since the first report, with the latest reason
    report.poll();
    const auto said = lines(out);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1],
              "Communications log: 4 frame(s) could not be stored and are lost: database or disk "
              "is full");
}

TEST(FailureReport, ReportNowTellsWhatIsPendingWithoutWaitingForTheInterval) {
    std::ostringstream out;
    FailureReport report(std::chrono::hours(1), out);
    report.reportNow();  // nothing lost, nothing said
    report.lost("a");
    // Falls into the hour that the first loss opened, so only reportNow can bring it out.
    report.lost("b");
    report.reportNow();
    EXPECT_EQ(lines(out),
              (std::vector<std::string>{
                  "Communications log: 1 frame(s) could not be stored and are lost: a",
                  "Communications log: 1 frame(s) could not be stored and are lost: b"}));
}

TEST(FailureReport, EveryLostFrameIsCountedOnceAcrossThreads) {
    std::ostringstream out;
    FailureReport report(0ms, out);  // no rate limit: the counts of all lines add up
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&report] {
            for (int i = 0; i < 1000; ++i) {
                report.lost("x");
                report.poll();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    long total = 0;
    for (const auto& line : lines(out)) {
        // stol reads the count and stops at the blank after it.
        total += std::stol(line.substr(std::string("Communications log: ").size()));
    }
    EXPECT_EQ(total, 4000);
}

}  // namespace
