#pragma once

namespace Platform {

// A handle that a thread waits on together with its sockets or its serial port, so that another
// thread can end that wait without a time-out bounding it: readable from signal until clear.
// Any thread may signal; the waiting thread clears before it looks at what it was woken for.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // The descriptor to wait on for readability; -1 when none could be made, in which case the
    // owner must bound its waits itself.
    int handle() const { return fd_; }
    void signal();
    void clear();

private:
    int fd_;
};

}  // namespace Platform
