#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/ProcessorShare.h"

namespace {

using Platform::ProcessorShare;

TEST(ProcessorShare, MovesOnlyWhenOthersCrowdItsProcessorAndAnAllowedOneIsFarLessBusy) {
    const std::vector<bool> all(4, true);
    struct Case {
        const char* what;
        int current;
        double others;
        std::vector<double> busy;
        std::vector<bool> allowed;
        int expected;
    };
    const std::vector<Case> cases = {
        {"others take little: stay however idle the rest is", 1, 0.20, {0.0, 0.9, 0.0, 0.0}, all, 1},
        {"crowded: to the least busy", 1, 0.60, {0.30, 0.95, 0.05, 0.20}, all, 2},
        {"crowded, but every other one about as busy: stay", 1, 0.60, {0.50, 0.95, 0.40, 0.45}, all, 1},
        {"the least busy one is not allowed", 1, 0.60, {0.30, 0.95, 0.05, 0.20}, {true, true, false, true}, 3},
        {"nothing else allowed", 0, 0.90, {0.95, 0.0, 0.0, 0.0}, {true, false, false, false}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessorShare::processorFor(c.current, c.others, c.busy, c.allowed), c.expected) << c.what;
    }
}

// Members keep to one processor of those allowed; a thread a member starts and releases, and every
// member once the share closes, run on all of them again.
TEST(ProcessorShare, MembersKeepToOneAllowedProcessorAndOthersGetAllBack) {
    const std::vector<int> allowed = ProcessorShare::allowedProcessors();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "the process may use only one processor";
    }
    std::thread opener([&] {
        ProcessorShare::open();
        const std::vector<int> mine = ProcessorShare::allowedProcessors();
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), mine[0]), allowed.end());

        // A second member joins the same processor; a thread started here without joining
        // inherits it and releases it.
        std::vector<int> joined, released, afterLeaving;
        std::thread member([&] {
            {
                const auto membership = ProcessorShare::join();
                joined = ProcessorShare::allowedProcessors();
            }
            afterLeaving = ProcessorShare::allowedProcessors();
        });
        std::thread worker([&] {
            ProcessorShare::release();
            released = ProcessorShare::allowedProcessors();
        });
        member.join();
        worker.join();
        EXPECT_EQ(joined, mine);
        EXPECT_EQ(released, allowed);
        EXPECT_EQ(afterLeaving, allowed);

        // Rebalancing keeps every member on one allowed processor, whichever it picks.
        ProcessorShare::rebalance();
        const std::vector<int> now = ProcessorShare::allowedProcessors();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), now[0]), allowed.end());

        ProcessorShare::close();
        EXPECT_EQ(ProcessorShare::allowedProcessors(), allowed);
    });
    opener.join();

    // Closed, the share pins nobody.
    std::thread late([&] {
        const auto membership = ProcessorShare::join();
        EXPECT_EQ(ProcessorShare::allowedProcessors(), allowed);
    });
    late.join();
}

}  // namespace
