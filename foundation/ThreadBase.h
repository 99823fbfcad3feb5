#pragma once

#include <chrono>
#include <future>
#include <utility>

#include "foundation/QuorvaneSDKException.h"
#include "foundation/TaskQueue.h"
#include "platform/ProcessorShare.h"

namespace Thread {

// Base of the two worker exceptions; never thrown itself.
class ThreadBaseException : public QuorvaneSDKException {
public:
    using QuorvaneSDKException::QuorvaneSDKException;
};

// Owns the running body of a worker thread (the future of an asynchronous launch) and the worker's
// inbound task queue; posts into a queue owned elsewhere.
//
// The body runs on members of the derived class, which are destroyed before this base: a derived
// class must stop its body and wait for it (waitUntilFinished) in its own destructor. Workers are
// neither copyable nor movable, since the running body holds `this`.
template <typename OutTask, typename InTask, typename Verb>
class ThreadBase {
public:
    explicit ThreadBase(TaskQueue<OutTask>* outQueue) : outQueue_(outQueue) {}
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;
    ThreadBase(ThreadBase&&) = delete;
    ThreadBase& operator=(ThreadBase&&) = delete;

    virtual ~ThreadBase() {
        // A body's escaped exception is rethrown by get(); in a destructor it must not reach
        // std::terminate.
        try {
            waitUntilFinished();
        } catch (...) {
        }
    }

    virtual void start() = 0;

    // True from start until the body has returned (or thrown).
    bool isRunning() const {
        return future_.valid() &&
               future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }

    // Blocks until the body has returned; at once when it never started or already returned.
    // An exception that escaped the body is rethrown here.
    void waitUntilFinished() {
        if (isRunning()) {
            future_.get();
        }
    }

protected:
    // Launches `body` on a thread of its own, releasing the future of an earlier, finished run.
    // The thread starts on the processors of the process, whatever processor its starter keeps to.
    template <typename Body>
    void launch(Body&& body) {
        future_ = std::async(std::launch::async, [body = std::forward<Body>(body)]() mutable {
            Platform::ProcessorShare::release();
            body();
        });
    }

    TaskQueue<OutTask>* outQueue_;
    TaskQueue<InTask> inQueue_;

private:
    std::future<void> future_;
};

}  // namespace Thread
