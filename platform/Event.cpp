#include "platform/Event.h"

namespace Platform {

void Event::set()
{
    std::stop_source source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        source = setSource_;
    }
    setCondition_.notify_all();
    // Outside the lock: the request runs the waiters' callbacks on this thread.
    source.request_stop();
}

void Event::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_)
        setSource_ = std::stop_source();
    signalled_ = false;
}

std::stop_token Event::stopToken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return setSource_.get_token();
}

Event::WaitResult Event::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A zero wait only looks: a timed wait on a deadline already passed would still sleep for
    // the kernel's timer slack, tens of microseconds on every look.
    if (timeout <= std::chrono::milliseconds(0)) {
        return signalled_ ? WaitResult::signalled : WaitResult::timeout;
    }
    if (!setCondition_.wait_for(lock, timeout, [this] { return signalled_; })) {
        return WaitResult::timeout;
    }
    return WaitResult::signalled;
}

}  // namespace Platform
