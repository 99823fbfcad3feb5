#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/Messages.h"
#include "foundation/Task.h"
#include "foundation/TaskQueue.h"

namespace {

using Thread::Task::Parameter;
using Thread::Task::ParameterException;
using Thread::Task::ParameterList;
using Thread::Task::ParameterListException;

enum class Verb : int { stop = 0, work = 1 };
using Task = Thread::Task::BasicTask<Verb>;

TEST(TaskQueue, PopsInPushOrderThenNothing) {
    Thread::TaskQueue<Task> queue;
    EXPECT_EQ(queue.tryPop(), nullptr);
    EXPECT_TRUE(queue.empty());
    for (int i = 0; i < 5; ++i) {
        queue.push(Task(Verb::work, {Parameter(i)}));
    }
    for (int i = 0; i < 5; ++i) {
        auto task = queue.tryPop();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->parameters.at(0).getInt(), i);
    }
    EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(TaskQueue, HoldsOwningPointers) {
    Thread::TaskQueue<std::unique_ptr<std::string>> queue;
    queue.push(std::make_unique<std::string>("body"));
    std::unique_ptr<std::string> item = queue.tryPop();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, "body");
    EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(TaskQueue, ManyProducersOneConsumer) {
    Thread::TaskQueue<Task> queue;
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                queue.push(Task(Verb::work, {Parameter(p), Parameter(i)}));
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int seen = 0;
    while (seen < kProducers * kEach) {
        if (auto task = queue.tryPop()) {
            const int p = task->parameters.at(0).getInt();
            EXPECT_EQ(task->parameters.at(1).getInt(), next[p]++);  // each producer's order kept
            ++seen;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(TaskQueue, WaitForItemReturnsOnPushOrAfterItsTimeout) {
    using namespace std::chrono_literals;
    Thread::TaskQueue<Task> queue;

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.waitForItem(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    // A push from another thread ends the wait long before its bound.
    std::thread producer([&] {
        std::this_thread::sleep_for(10ms);
        queue.push(Task(Verb::work));
    });
    EXPECT_TRUE(queue.waitForItem(60s));
    producer.join();

    // An item already queued answers at once, and the wait takes nothing.
    EXPECT_TRUE(queue.waitForItem(60s));
    EXPECT_EQ(queue.size(), 1u);
}

TEST(TaskQueue, WaitForItemUntilEndsOnPushStopOrDeadline) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    Thread::TaskQueue<Task> queue;
    std::stop_source never;

    const auto before = Clock::now();
    EXPECT_FALSE(queue.waitForItemUntil(before + 20ms, never.get_token()));
    EXPECT_GE(Clock::now() - before, 20ms);

    // A push or a stop request from another thread ends a wait whose deadline lies far ahead.
    std::thread producer([&] {
        std::this_thread::sleep_for(10ms);
        queue.push(Task(Verb::work));
    });
    EXPECT_TRUE(queue.waitForItemUntil(Clock::now() + 600s, never.get_token()));
    producer.join();
    ASSERT_NE(queue.tryPop(), nullptr);

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_FALSE(queue.waitForItemUntil(Clock::now() + 600s, stop.get_token()));
    stopper.join();
    // Once requested, the stop ends every later wait at once.
    EXPECT_FALSE(queue.waitForItemUntil(Clock::now() + 600s, stop.get_token()));
}

// Two threads hand an item back and forth many times, each sleeping on its queue between turns,
// so that pushes land in every moment of a consumer's way into its sleep and out of it. A wake-up
// lost there would leave a consumer asleep until its far deadline.
TEST(TaskQueue, NoWakeUpIsLostAcrossManyHandOversToASleepingConsumer) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    Thread::TaskQueue<Task> there, back;
    std::stop_source never;
    constexpr int kRounds = 20000;
    // Each way a producer can hand an item over.
    const auto handOver = [](Thread::TaskQueue<Task>& queue, int round) {
        switch (round % 3) {
        case 0:
            queue.push(Task(Verb::work, {Parameter(round)}));
            break;
        case 1:
            queue.pushQuietly(Task(Verb::work, {Parameter(round)}));
            queue.wakeConsumer();
            break;
        default:
            if (queue.pushLazily(Task(Verb::work, {Parameter(round)})))
                queue.wakeConsumer();
            break;
        }
    };
    // The round whose item came, or -1 when the wait ran into its deadline.
    const auto awaitItem = [&](Thread::TaskQueue<Task>& queue) {
        const auto deadline = Clock::now() + 60s;
        while (!queue.waitForItemUntil(deadline, never.get_token())) {
            if (Clock::now() >= deadline)
                return -1;
        }
        if (Clock::now() >= deadline)
            return -1;
        return queue.tryPop()->parameters.at(0).getInt();
    };
    std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int round = awaitItem(there);
            if (round < 0)
                return;
            handOver(back, round);
        }
    });
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
        handOver(there, i);
        if (awaitItem(back) != i)
            break;
        ++answered;
    }
    echo.join();
    EXPECT_EQ(answered, kRounds);
}

TEST(TaskQueue, AConsumerThatPromisedToLookAgainFindsLazyPushesUnwokenUntilThePromiseLapses) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    Thread::TaskQueue<Task> queue;
    std::stop_source never;

    // With no promise, a lazy push asks its producer to wake the consumer.
    EXPECT_TRUE(queue.pushLazily(Task(Verb::work)));
    ASSERT_NE(queue.tryPop(), nullptr);

    // Promised, the consumer finds what was pushed meanwhile by itself: the wait, asleep before
    // the push or not, ends by the promised time though nobody wakes it and its deadline is far.
    // The promise leaves the producer ample time to push first.
    queue.lookAgainBy(Clock::now() + 3s);
    std::atomic<bool> woke{true};
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        woke = queue.pushLazily(Task(Verb::work));
    });
    const auto before = Clock::now();
    EXPECT_TRUE(queue.waitForItemUntil(before + 60s, never.get_token()));
    EXPECT_LT(Clock::now() - before, 30s);
    producer.join();
    EXPECT_FALSE(woke);
    ASSERT_NE(queue.tryPop(), nullptr);

    // The promise still stands after a wait that found an item; the next wait that reaches it
    // with nothing queued lets it lapse, and lazy pushes wake the consumer again.
    EXPECT_FALSE(queue.pushLazily(Task(Verb::work)));
    ASSERT_NE(queue.tryPop(), nullptr);
    EXPECT_FALSE(queue.waitForItemUntil(Clock::now() + 600s, never.get_token()));
    EXPECT_TRUE(queue.pushLazily(Task(Verb::work)));
    ASSERT_NE(queue.tryPop(), nullptr);

    // A promise past the deadline does not end the wait before it.
    queue.lookAgainBy(Clock::now() + 600s);
    const auto start = Clock::now();
    EXPECT_FALSE(queue.waitForItemUntil(start + 20ms, never.get_token()));
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_FALSE(queue.pushLazily(Task(Verb::work)));
}

TEST(Parameter, TypeWordFollowsTheAlternative) {
    EXPECT_EQ(Parameter(5).type, Parameter::Type::integer);
    EXPECT_EQ(Parameter(std::uint64_t{5}).type, Parameter::Type::unsignedLong);
    EXPECT_EQ(Parameter(1.5f).type, Parameter::Type::floatingPoint);
    EXPECT_EQ(Parameter("text").type, Parameter::Type::string);
    for (const Parameter& p : {Parameter(5), Parameter(std::uint64_t{5}), Parameter(1.5f), Parameter("x")}) {
        EXPECT_EQ(static_cast<std::size_t>(p.type), p.value.index());
    }
}

TEST(Parameter, WrongTypeReadsThrowTheirCodes) {
    const Parameter params[] = {Parameter(7), Parameter(std::uint64_t{1} << 40), Parameter(2.5f), Parameter("s")};
    const struct { int param; int read; int code; } wrong[] = {
        {3, 0, 13}, {1, 0, 13}, {3, 1, 44}, {0, 1, 44}, {0, 2, 14}, {3, 2, 14}, {0, 3, 15}, {1, 3, 15},
    };
    auto read = [](const Parameter& p, int which) {
        switch (which) {
            case 0: p.getInt(); break;
            case 1: p.getUnsignedLong(); break;
            case 2: p.getFloat(); break;
            default: p.getString(); break;
        }
    };
    for (const auto& w : wrong) {
        try {
            read(params[w.param], w.read);
            ADD_FAILURE() << "no throw for param " << w.param << " read " << w.read;
        } catch (const ParameterException& e) {
            EXPECT_EQ(e.code, w.code);
            EXPECT_EQ(e.what(), sdkMessages[w.code]);
        }
    }
    EXPECT_EQ(params[0].getInt(), 7);
    EXPECT_EQ(params[1].getUnsignedLong(), std::uint64_t{1} << 40);
    EXPECT_EQ(params[3].getString(), "s");
}

TEST(ParameterList, AtChecksTheIndex) {
    ParameterList list{Parameter(1), Parameter("last")};
    EXPECT_EQ(list.at(1).getString(), "last");
    try {
        list.at(2);
        FAIL();
    } catch (const ParameterListException& e) {
        EXPECT_EQ(e.code, 16);
        EXPECT_STREQ(e.what(), "Given index was out of bounds for parameter list.");
    }
    const ParameterList empty;
    EXPECT_THROW(empty.at(0), ParameterListException);
}

}  // namespace
