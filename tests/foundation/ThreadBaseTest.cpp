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
    enum class Mode { untilStop, returnAtOnce, throwCaught, throwEscaping };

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
        if (mode_ == Mode::throwEscaping) {
            throw std::runtime_error("escaped");
        }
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

TEST(ThreadBase, EscapedExceptionNeverTerminatesTheDestructor) {
    Thread::TaskQueue<OutTask> out;
    {
        Worker worker(&out, Worker::Mode::throwEscaping);
        worker.start();
        // Destroyed while (or after) the body throws: the destructor swallows it.
    }
    Worker worker(&out, Worker::Mode::throwEscaping);
    worker.start();
    waitUntil([&] { return !worker.isRunning(); });
    SUCCEED();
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
