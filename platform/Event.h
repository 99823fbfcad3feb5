#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace Platform {

// A manual-reset event: once set it stays signalled, and every wait returns at once, until reset.
class Event {
public:
    enum class WaitResult { signalled, timeout };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();

    // Signalled at once when set; otherwise waits up to `timeout` for a set (zero: only looks).
    WaitResult wait(std::chrono::milliseconds timeout) const;

    // Requested once the event is set, so that a wait on something else can end with the event:
    // a token taken before a reset stays requested, one taken after it waits for the next set.
    std::stop_token stopToken() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable setCondition_;
    bool signalled_ = false;
    std::stop_source setSource_;
};

}  // namespace Platform
