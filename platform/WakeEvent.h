#pragma once

#include <atomic>
#include <mutex>

struct pollfd;

namespace Platform {

// Ends the waits of one thread on its sockets or its serial port from any other thread, without a
// time-out bounding those waits and without a descriptor of its own (a network of thousands of
// channels would otherwise need one more descriptor for each): a signal directed at the waiting
// thread, which lets that signal in only while it waits, interrupts the wait.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // The calling thread becomes the one that signal interrupts, until detach; it keeps the wake
    // signal blocked outside its waits. Both are called by the waiting thread itself.
    void attach();
    void detach();

    // Any thread: the waiting thread's current or next wait ends at once.
    void signal();
    // The waiting thread, before it looks at what it was woken for: a signal after this ends the
    // next wait again.
    void clear();
    bool signalled() const { return signalled_.load(); }

    // poll(2) on the attached thread that signal ends early: -1 with errno EINTR when woken.
    int poll(pollfd* fds, unsigned long count, int timeoutMs) const;

private:
    struct Waiter;

    std::atomic<bool> signalled_{false};
    // Guards the waiter: a signal is only ever sent to a thread that has not detached.
    std::mutex mutex_;
    Waiter* waiter_ = nullptr;
};

}  // namespace Platform
