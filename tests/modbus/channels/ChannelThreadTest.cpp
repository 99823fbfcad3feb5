/*
 * Drives a channel thread's open, serve, close and retry loop with a scripted engine in place of a
 * real one, and checks the status, run flag and queued reports that come out. A test fills in a
 * shared script, starts the channel, waits on the script's counters until the loop has got far
 * enough, and then asserts. The script's functions run on the channel thread while the test reads
 * the counters from its own, so functions are set before start() and counters are atomic. Two
 * plain table tests cover the classification of engine results and the status texts.
 */
#include "modbus/ChannelThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modbus/ThreadException.h"

namespace {

using Mbus::Slave::Thread::ChannelEngine;
using Mbus::Slave::Thread::ChannelStatus;
using Mbus::Slave::Thread::ChannelThread;
using Mbus::Slave::Thread::EngineResultClass;
using namespace std::chrono_literals;

// What the fake engine does and what it saw; shared between the test and the engine that the
// channel thread owns.
struct Script {
    // Called with the number of earlier calls; the return value is the engine result.
    std::function<int(int)> open = [](int) { return 0; };
    // The sleep keeps the default serving loop from spinning. Replacements receive the same
    // zero-based call number, so a script can fail one chosen pass and let the others succeed.
    std::function<int(int)> serveOnce = [](int) {
        std::this_thread::sleep_for(1ms);
        return 0;
    };
    // Written on the channel thread and polled by the test, hence atomic. The two functions above
    // have no such protection and must not be replaced while a channel is running.
    std::atomic<int> opens{0};
    std::atomic<int> serves{0};
    std::atomic<int> closes{0};
    std::atomic<int> releases{0};
    std::atomic<bool> open_{false};
};

class FakeEngine : public ChannelEngine {
public:
    explicit FakeEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    int open() override {
        // The counter goes up before the scripted function runs, so an open that blocks or throws
        // is already counted. If it throws, the next line is skipped and the open state keeps its
        // earlier value.
        const int result = script_->open(script_->opens++);
        script_->open_ = result == 0;
        return result;
    }
    int serveOnce() override { return script_->serveOnce(script_->serves++); }
    bool isOpen() const override { return script_->open_; }
    // Counts every call, even one on an engine that is not open, so a test that expects one close
    // also catches a redundant second one.
    void close() override {
        script_->open_ = false;
        ++script_->closes;
    }
    void release() override { ++script_->releases; }

private:
    std::shared_ptr<Script> script_;
};

constexpr int kItemId = 42;

// A channel thread over the fake engine, named kItemId in its reports.
class TestChannel : public ChannelThread {
public:
    // The report id is set in the constructor, before any start(), so even the first status report
    // carries it. The script is shared with the engine, which lets the test read the counters
    // after the channel is gone.
    TestChannel(ServerQueue* queue, std::shared_ptr<Script> script, std::chrono::milliseconds delay)
        : ChannelThread(queue, std::make_unique<FakeEngine>(std::move(script)), delay) {
        setReportId(kItemId);
    }
};

// Polls every millisecond and gives up after ten seconds. The condition is tested before the
// deadline, so one that already holds returns true without sleeping. A false result means a
// timeout, which callers turn into a fatal assertion.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets a fresh fixture, so counters start at zero and the queue is empty. A channel
// declared in a test body is destroyed before these members, so the queue it was given outlives
// it.
class ChannelThreadTest : public ::testing::Test {
protected:
    // Every status report in the server queue, checked for its shape.
    std::vector<int> drainReports() {
        std::vector<int> ids;
        // Empties the queue, so a second call in the same test sees only reports that came after
        // the first.
        while (auto task = serverQueue.tryPop()) {
            EXPECT_EQ(task->verb, QuorvaneServer::Thread::TaskVerb::channelStatusChanged);
            EXPECT_EQ(task->parameters.size(), 1u);
            ids.push_back(task->parameters.at(0).getInt());
        }
        return ids;
    }

    ChannelThread::ServerQueue serverQueue;
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST(EngineResultClassTest, EveryRangeAndItsEdges) {
    struct Case {
        int result;
        EngineResultClass expected;
    };
    // The values sit on both sides of each boundary: 127 and 136 are retried while 128 and 135 are
    // tolerated, and likewise around 160 to 164 and 170 to 171. Among the small values, 3 is
    // retried although its neighbours 2 and 4 are fatal. Negative results are retried too.
    const Case cases[] = {
        {0, EngineResultClass::success},    {1, EngineResultClass::fatal},
        {2, EngineResultClass::fatal},      {3, EngineResultClass::retried},
        {4, EngineResultClass::fatal},      {5, EngineResultClass::fatal},
        {6, EngineResultClass::retried},    {64, EngineResultClass::retried},
        {65, EngineResultClass::retried},   {71, EngineResultClass::retried},
        {73, EngineResultClass::retried},   {127, EngineResultClass::retried},
        {128, EngineResultClass::tolerated}, {135, EngineResultClass::tolerated},
        {136, EngineResultClass::retried},  {159, EngineResultClass::retried},
        {160, EngineResultClass::tolerated}, {164, EngineResultClass::tolerated},
        {165, EngineResultClass::retried},  {169, EngineResultClass::retried},
        {170, EngineResultClass::tolerated}, {171, EngineResultClass::tolerated},
        {172, EngineResultClass::retried},  {-1, EngineResultClass::retried},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Mbus::Slave::Thread::classifyEngineResult(c.result), c.expected) << c.result;
    }
}

TEST(ChannelStatusTextTest, EngineResultsAndOwnCodes) {
    using Mbus::Slave::Thread::getChannelStatusText;
    struct Case {
        ChannelStatus status;
        const char* text;
    };
    // The flag selects which set of texts the code is looked up in: code 0 gives a different text
    // with it than without. Codes that have no text fall back to a generic one, which also differs
    // between the two sets.
    const Case cases[] = {
        {{0, true}, "Operation was successful"},
        {{5, true}, "Slave address 0 is illegal in this context"},
        {{67, true}, "Serial port already open"},
        {{71, true}, "TCP Port alread bound"},
        {{134, true}, "Invalid MPAB identifier"},
        {{171, true}, "Gateway Target Device Failed exception response"},
        {{3, true}, "Unknown error"},
        {{0, false}, "Modbus channel is OK."},
        {{1, false}, "Unknown exception occurred."},
        {{2, false}, "Error code unrecognized"},
        {{-1, false}, "Error code unrecognized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getChannelStatusText(c.status), c.text) << c.status.code << " " << c.status.kitError;
    }
}

// One serving pass fails with the given result; every later pass succeeds.
TEST_F(ChannelThreadTest, EngineResultOfAServingPassIsToleratedFatalOrRetried) {
    struct Case {
        int result;
        bool ends;         // the thread ends by itself with the result as its status
        bool reopens;      // the engine is closed and opened again
    };
    const Case cases[] = {
        {130, false, false}, {162, false, false}, {171, false, false},
        {1, true, false},    {2, true, false},    {4, true, false},   {5, true, false},
        {65, false, true},   {73, false, true},   {3, false, true},   {200, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        auto s = std::make_shared<Script>();
        // Only call 0 returns the result under test. The value is copied into the lambda, so the
        // script does not depend on the loop variable.
        s->serveOnce = [result = c.result](int call) {
            std::this_thread::sleep_for(1ms);
            return call == 0 ? result : 0;
        };
        // Declared before the channel, so it is destroyed after it and the pointer handed over
        // stays valid for the channel's whole life.
        ChannelThread::ServerQueue queue;
        TestChannel channel(&queue, s, 1ms);
        channel.start();
        if (c.ends) {
            ASSERT_TRUE(eventually([&] { return !channel.isRunning(); }));
            EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{c.result, true}));
            EXPECT_EQ(s->opens.load(), 1);
            EXPECT_EQ(s->closes.load(), 1);
            EXPECT_TRUE(channel.getRunFlag());  // it ended; it was not stopped
        } else {
            // A pass is counted as it begins, so a count above 3 means the fourth has begun and
            // three are over: the failed one and two good ones. By then any reopening is done and
            // the status is back to normal.
            ASSERT_TRUE(eventually([&] { return s->serves.load() > 3; }));
            EXPECT_TRUE(channel.isRunning());
            EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{0, false}));
            // A retried result such as 65 costs one close and a second open. A tolerated one such
            // as 130 leaves the engine open, so there is one open and no close.
            EXPECT_EQ(s->opens.load(), c.reopens ? 2 : 1);
            EXPECT_EQ(s->closes.load(), c.reopens ? 1 : 0);
        }
        channel.stop();
        EXPECT_FALSE(channel.isRunning());
        EXPECT_FALSE(s->open_.load());
    }
}

TEST_F(ChannelThreadTest, OpenFailureEndsTheThreadOrIsRetried) {
    struct Case {
        int result;
        bool ends;
    };
    // Result 130 is tolerated when a serving pass returns it, but an open that returns it has not
    // opened the channel, so here it is retried like 71 and 67.
    for (const Case c : {Case{5, true}, Case{1, true}, Case{71, false}, Case{67, false}, Case{130, false}}) {
        SCOPED_TRACE(c.result);
        auto s = std::make_shared<Script>();
        s->open = [result = c.result](int call) { return call == 0 ? result : 0; };
        ChannelThread::ServerQueue queue;
        TestChannel channel(&queue, s, 1ms);
        channel.start();
        if (c.ends) {
            ASSERT_TRUE(eventually([&] { return !channel.isRunning(); }));
            EXPECT_EQ(s->opens.load(), 1);
            EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{c.result, true}));
        } else {
            ASSERT_TRUE(eventually([&] { return s->serves.load() > 0; }));
            EXPECT_EQ(s->opens.load(), 2);
        }
        channel.stop();
    }
}

TEST_F(ChannelThreadTest, StatusIsReportedOnceAcrossRepeatedFailuresAndOnceOnRecovery) {
    // Calls 0 to 4 fail and call 5 succeeds, which makes the six opens expected below.
    script->open = [](int call) { return call < 5 ? 71 : 0; };
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->serves.load() > 3; }));
    EXPECT_EQ(script->opens.load(), 6);
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{0, false}));
    // Five equal failures give one report and the recovery gives the second. Reports follow
    // changes of status, not attempts.
    EXPECT_EQ(drainReports(), (std::vector<int>{kItemId, kItemId}));
    channel.stop();
    EXPECT_TRUE(drainReports().empty());
}

TEST_F(ChannelThreadTest, AChannelThatWorksFromTheStartReportsNothing) {
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->serves.load() > 3; }));
    channel.stop();
    EXPECT_TRUE(drainReports().empty());
}

TEST_F(ChannelThreadTest, AFailureOtherThanAnEngineResultClosesAndRetries) {
    script->serveOnce = [](int call) {
        std::this_thread::sleep_for(1ms);
        // Passes 0 and 1 succeed and pass 2 throws, which forces the close and the second open;
        // passes 3 and 4 then run on the reopened engine.
        if (call == 2) {
            throw std::runtime_error("data table failure");
        }
        return 0;
    };
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->opens.load() == 2 && script->serves.load() > 4; }));
    EXPECT_EQ(script->closes.load(), 1);
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{0, false}));
    // failure, then recovery
    EXPECT_EQ(drainReports().size(), 2u);
    channel.stop();
}

TEST_F(ChannelThreadTest, AnOpenThatThrowsShowsTheUnknownExceptionStatus) {
    // The code 82 carried by the exception does not reach the status. A throwing open shows as
    // code 1 without the engine flag, and is retried.
    script->open = [](int) -> int { throw Mbus::Slave::Thread::Exception(82); };
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->opens.load() > 3; }));
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{1, false}));
    EXPECT_TRUE(channel.isRunning());
    channel.stop();
    EXPECT_EQ(drainReports().size(), 1u);
    // The last status stays after the end, so that the network status shows why.
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{1, false}));
}

TEST_F(ChannelThreadTest, StopEndsAServingThreadAfterItsPass) {
    std::promise<void> passStarted;
    std::atomic<bool> first{true};
    script->serveOnce = [&](int) {
        // A promise can be set only once and a second set_value() would throw, so only the first
        // pass signals. Waiting for that signal makes the stop arrive after serving has begun.
        if (first.exchange(false)) {
            passStarted.set_value();
        }
        std::this_thread::sleep_for(20ms);  // a pass waiting for a master
        return 0;
    };
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    passStarted.get_future().wait();
    channel.stop();
    EXPECT_FALSE(channel.isRunning());
    EXPECT_FALSE(channel.getRunFlag());
    EXPECT_EQ(script->closes.load(), 1);
}

TEST_F(ChannelThreadTest, StopEndsAThreadWaitingToRetry) {
    // With a retry delay this long, only a stop that wakes the pause returns.
    script->open = [](int) { return 71; };
    TestChannel channel(&serverQueue, script, std::chrono::hours(1));
    channel.start();
    // Once code 71 is visible the first open has failed, and the thread is in its hour-long pause
    // or about to enter it. The single open counted below shows that the stop did not cause
    // another attempt.
    ASSERT_TRUE(eventually([&] { return channel.getChannelStatus().code == 71; }));
    channel.stop();
    EXPECT_FALSE(channel.isRunning());
    EXPECT_EQ(script->opens.load(), 1);
}

TEST_F(ChannelThreadTest, AStaleStopTaskDoesNotEndTheNextStart) {
    // The body ends by itself while a stop is on its way: the stop task stays queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> opening{false};
    // The first open blocks until the test releases it and then returns the fatal result 5; the
    // second succeeds. This holds the thread in a known place while the stop is requested.
    script->open = [&](int call) {
        if (call == 0) {
            opening = true;
            released.wait();
            return 5;
        }
        return 0;
    };
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    ASSERT_TRUE(eventually([&] { return opening.load(); }));
    // stop() returns only when the thread has ended, and the thread is blocked until the release
    // below, so calling it from here would deadlock. No returning assertion may be placed before
    // the join, because destroying a joinable thread terminates the program.
    std::thread stopper([&] { channel.stop(); });
    // Give the stopper time to queue its task; the outcome does not depend on it.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    stopper.join();
    ASSERT_FALSE(channel.isRunning());
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{5, true}));

    // A leftover stop task obeyed by this run would end it early. More than three passes and a
    // running thread show that it was not.
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->serves.load() > 3; }));
    EXPECT_TRUE(channel.isRunning());
    EXPECT_EQ(channel.getChannelStatus(), (ChannelStatus{0, false}));
    channel.stop();
}

TEST_F(ChannelThreadTest, StopOfAThreadThatDoesNotRunLeavesNothingBehind) {
    TestChannel channel(&serverQueue, script, 1ms);
    // Stopping before the first start must neither block nor leave a request that would end the
    // run started next.
    channel.stop();
    channel.start();
    ASSERT_TRUE(eventually([&] { return script->serves.load() > 3; }));
    EXPECT_TRUE(channel.isRunning());
    channel.stop();
}

TEST_F(ChannelThreadTest, HaltKeepsTheRunFlagStopClearsIt) {
    TestChannel channel(&serverQueue, script, 1ms);
    EXPECT_FALSE(channel.getRunFlag());
    channel.start();
    EXPECT_TRUE(channel.getRunFlag());
    // Halting ends the thread like a stop but leaves the flag set, so it still tells that the
    // channel is meant to run. The channel can be started again afterwards.
    channel.halt();
    EXPECT_FALSE(channel.isRunning());
    EXPECT_TRUE(channel.getRunFlag());
    channel.start();
    channel.stop();
    EXPECT_FALSE(channel.getRunFlag());
}

TEST_F(ChannelThreadTest, StartAndReleaseWhileRunningAreRefused) {
    TestChannel channel(&serverQueue, script, 1ms);
    channel.start();
    // Caught by hand rather than with a throw assertion, so that the code and the text can both be
    // checked.
    try {
        channel.start();
        FAIL() << "second start accepted";
    } catch (const Mbus::Slave::Thread::Exception& e) {
        EXPECT_EQ(e.code, 18);
        EXPECT_STREQ(e.what(), "Attempted to start thread when thread was already running.");
    }
    try {
        channel.releaseChannel();
        FAIL() << "release of a running channel accepted";
    } catch (const Mbus::Slave::Thread::Exception& e) {
        EXPECT_EQ(e.code, 59);
    }
    // The refused release never reached the engine; the same call goes through once the channel
    // has stopped.
    EXPECT_EQ(script->releases.load(), 0);
    channel.stop();
    channel.releaseChannel();
    EXPECT_EQ(script->releases.load(), 1);
}

TEST_F(ChannelThreadTest, DestroyingARunningThreadStopsIt) {
    {
        // The inner scope runs the destructor before the counters are read again. With an hour
        // between attempts, a destructor that did not wake the pause would hang here.
        TestChannel channel(&serverQueue, script, std::chrono::hours(1));
        script->open = [](int) { return 71; };
        channel.start();
        ASSERT_TRUE(eventually([&] { return script->opens.load() > 0; }));
    }
    const int opens = script->opens.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(script->opens.load(), opens);
}

// The status word is written by the channel and read here while it flips between failure and
// recovery; a torn read would pair a code with the wrong flag.
TEST_F(ChannelThreadTest, StatusIsNeverReadTorn) {
    // Open 0 succeeds, passes 0 and 1 are good and pass 2 returns 65; open 1 then fails with 71
    // and open 2 succeeds, and so on. With no delay and no sleep the status changes as fast as the
    // loop can run.
    script->open = [](int call) { return call % 2 == 0 ? 0 : 71; };
    script->serveOnce = [](int call) { return call % 3 == 2 ? 65 : 0; };
    TestChannel channel(&serverQueue, script, 0ms);
    channel.start();
    for (int i = 0; i < 20000; ++i) {
        const ChannelStatus s = channel.getChannelStatus();
        // These three pairs are the only ones the script can produce. A mix such as 71 without the
        // flag, or 0 with it, would come from two different writes.
        ASSERT_TRUE((s == ChannelStatus{0, false}) || (s == ChannelStatus{71, true}) ||
                    (s == ChannelStatus{65, true}))
            << s.code << " " << s.kitError;
    }
    channel.stop();
}

}  // namespace
