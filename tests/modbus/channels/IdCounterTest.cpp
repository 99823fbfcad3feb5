/*
 * Checks the order in which a counter hands out identifiers: up from 1, round from 32766 to 0,
 * past those a caller's predicate reports as taken, and without repeats when several threads draw
 * at the same time.
 */
#include "modbus/IdCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using Mbus::Slave::IdCounter;

TEST(IdCounterTest, RunsFromOneAndWrapsToZeroAfter32766) {
    IdCounter counter;
    EXPECT_EQ(counter.next(), 1);
    EXPECT_EQ(counter.next(), 2);
    for (int expected = 3; expected <= 32766; ++expected) {
        ASSERT_EQ(counter.next(), expected);
    }
    EXPECT_EQ(counter.next(), 0);
    EXPECT_EQ(counter.next(), 1);
}

TEST(IdCounterTest, PassesOverIdentifiersStillInUse) {
    IdCounter counter;
    const std::set<int> inUse{32766, 0, 1, 3};
    counter.setInUse([&](int id) { return inUse.count(id) != 0; });
    counter.setNext(32765);
    EXPECT_EQ(counter.next(), 32765);
    // The draw after 32765 finds 32766, 0 and 1 taken and settles on 2; the one after that passes
    // over 3.
    EXPECT_EQ(counter.next(), 2);
    EXPECT_EQ(counter.next(), 4);
}

TEST(IdCounterTest, GivesTheNextInTurnWhenEveryIdentifierIsTaken) {
    IdCounter counter;
    counter.setInUse([](int) { return true; });
    EXPECT_EQ(counter.next(), 1);
    EXPECT_EQ(counter.next(), 2);
}

TEST(IdCounterTest, ConcurrentDrawsNeverRepeat) {
    IdCounter counter;
    std::vector<std::vector<int>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& ids : drawn) {
        threads.emplace_back([&counter, &ids] {
            for (int i = 0; i < 2000; ++i) {
                ids.push_back(counter.next());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<int> all;
    for (const auto& ids : drawn) {
        all.insert(ids.begin(), ids.end());
    }
    // 4 threads times 2000 draws is 8000, well below the 32767 distinct identifiers, so wrapping
    // cannot cause a repeat here.
    EXPECT_EQ(all.size(), 8000u);
}

}  // namespace
