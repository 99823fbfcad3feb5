#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/Messages.h"
#include "foundation/Task.h"
#include "foundation/ThreadBase.h"

namespace {

enum class Verb : int { stop = 0, report = 1 };
using OutTask = Thread::Task::BasicTask<int>;
using InTask = Thread::Task::BasicTask<Verb>;

class WorkerException : public Thread::ThreadBaseException {
public:
    using Thread::ThreadBaseException::ThreadBaseException;
};

// A worker of the usual shape: polls its inbound queue, reports to the out queue, ends on stop.
class Worker : public Thread::ThreadBase<OutTask, InTask, Verb> {
public:
    enum class Mode { untilStop, returnAtOnce, throwCaught };

    Worker(Thread::TaskQueue<OutTask>* out, Mode mode) : ThreadBase(out), mode_(mode) {}
    ~Worker() override {
        stop();
        try {
            waitUntilFinished();
        } catch (...) {
        }
    }

    void start() override {
        if (isRunning()) {
            throw WorkerException(18, sdkMessages[18]);
        }
        launch([this] { run(); });
    }
    void stop() { inQueue_.push(InTask(Verb::stop)); }
    void report() { inQueue_.push(InTask(Verb::report)); }

    std::atomic<int> iterations{0};

private:
    void run() {
        try {
            if (mode_ == Mode::throwCaught) {
                throw std::runtime_error("caught");
            }
            if (mode_ == Mode::returnAtOnce) {
                return;
            }
            for (;;) {
                if (auto task = inQueue_.tryPop()) {
                    if (task->verb == Verb::stop) {
                        return;
                    }
                    outQueue_->push(OutTask(1, {Thread::Task::Parameter(iterations.load())}));
                }
                ++iterations;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (...) {
        }
    }

    Mode mode_;
};

void waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ThreadBase, IsRunningFollowsTheBody) {
    Thread::TaskQueue<OutTask> out;
    Worker worker(&out, Worker::Mode::untilStop);
    EXPECT_FALSE(worker.isRunning());
    worker.waitUntilFinished();  // never started: returns at once

    worker.start();
    EXPECT_TRUE(worker.isRunning());
    try {
        worker.start();
        FAIL() << "second start on a running worker";
    } catch (const Thread::ThreadBaseException& e) {
        EXPECT_EQ(e.code, 18);
    }
    worker.stop();
    worker.waitUntilFinished();
    EXPECT_FALSE(worker.isRunning());

    // The same object may run a new body.
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    worker.stop();
    worker.waitUntilFinished();
    EXPECT_FALSE(worker.isRunning());
}

TEST(ThreadBase, BodiesThatReturnOrFailCountAsEnded) {
    Thread::TaskQueue<OutTask> out;
    for (auto mode : {Worker::Mode::returnAtOnce, Worker::Mode::throwCaught}) {
        Worker worker(&out, mode);
        worker.start();
        waitUntil([&] { return !worker.isRunning(); });
        EXPECT_FALSE(worker.isRunning());
        worker.waitUntilFinished();  // already returned: at once
    }
}

// A worker whose body throws once released, and whose destructor leaves the wait to the base, so
// that the base destructor is the one that meets the exception. The body touches only the flags
// it was given, never the worker, which is already gone while the base waits.
class EscapingWorker : public Thread::ThreadBase<OutTask, InTask, Verb> {
public:
    struct Flags {
        std::atomic<bool> released{false};
        std::atomic<bool> thrown{false};
    };

    EscapingWorker(Thread::TaskQueue<OutTask>* out, Flags& flags) : ThreadBase(out), flags_(flags) {}

    void start() override {
        launch([flags = &flags_] {
            while (!flags->released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            flags->thrown = true;
            throw std::runtime_error("escaped");
        });
    }

private:
    Flags& flags_;
};

TEST(ThreadBase, EscapedExceptionNeverTerminatesTheDestructor) {
    Thread::TaskQueue<OutTask> out;
    // Destroyed after the body threw.
    {
        EscapingWorker::Flags flags;
        flags.released = true;
        {
            EscapingWorker worker(&out, flags);
            worker.start();
            waitUntil([&] { return !worker.isRunning(); });
            EXPECT_FALSE(worker.isRunning());
        }
        EXPECT_TRUE(flags.thrown);
    }
    // Destroyed while the body runs: the destructor waits for it and swallows what it throws.
    {
        EscapingWorker::Flags flags;
        std::atomic<bool> destroying{false};
        std::thread releaser([&] {
            while (!destroying) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            flags.released = true;
        });
        {
            EscapingWorker worker(&out, flags);
            worker.start();
            destroying = true;
        }
        EXPECT_TRUE(flags.thrown) << "the destructor returned before the body ended";
        releaser.join();
    }
}

TEST(ThreadBase, WaitUntilFinishedRethrowsWhatEscapedTheBody) {
    Thread::TaskQueue<OutTask> out;
    // The body is released once the wait has begun; on a machine so loaded that it ends before
    // the wait looks at it, the wait returns at once, so a few rounds are allowed.
    bool rethrown = false;
    for (int round = 0; round < 5 && !rethrown; ++round) {
        EscapingWorker::Flags flags;
        std::atomic<bool> waiting{false};
        std::thread releaser([&] {
            while (!waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            flags.released = true;
        });
        EscapingWorker worker(&out, flags);
        worker.start();
        waiting = true;
        try {
            worker.waitUntilFinished();
        } catch (const std::runtime_error& e) {
            rethrown = true;
            EXPECT_STREQ(e.what(), "escaped");
        }
        releaser.join();
        EXPECT_TRUE(flags.thrown);
        EXPECT_FALSE(worker.isRunning());
        worker.waitUntilFinished();  // taken once: a second wait returns at once
    }
    EXPECT_TRUE(rethrown);
}

TEST(ThreadBase, WorkerPostsToTheOutQueueAndDestructorStopsIt) {
    Thread::TaskQueue<OutTask> out;
    auto worker = std::make_unique<Worker>(&out, Worker::Mode::untilStop);
    worker->start();
    for (int i = 0; i < 3; ++i) {
        worker->report();
    }
    int reports = 0;
    waitUntil([&] {
        if (auto task = out.tryPop()) {
            EXPECT_EQ(task->verb, 1);
            ++reports;
        }
        return reports == 3;
    });
    EXPECT_EQ(reports, 3);
    worker.reset();  // stops and waits before its members go
    EXPECT_EQ(out.tryPop(), nullptr);
}

TEST(ThreadBase, WaitBlocksUntilTheBodyEnds) {
    Thread::TaskQueue<OutTask> out;
    Worker worker(&out, Worker::Mode::untilStop);
    worker.start();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        worker.stop();
    });
    worker.waitUntilFinished();
    EXPECT_FALSE(worker.isRunning());
    stopper.join();
}

}  // namespace

namespace {

TEST(TaskQueue, QuietPushesWaitInOrderAndOneWakeReleasesTheSleepingConsumer) {
    Thread::TaskQueue<int> queue;
    std::atomic<bool> woken{false};
    // Asleep on the empty queue before the pushes (or, on a slow machine, finding them there).
    std::thread consumer([&] {
        woken = queue.waitForItem(std::chrono::minutes(2));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.pushQuietly(1);
    queue.pushQuietly(2);
    queue.wakeConsumer();
    consumer.join();
    EXPECT_TRUE(woken);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue.tryPop(), 1);
    EXPECT_EQ(*queue.tryPop(), 2);
}

}  // namespace
