#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace Platform {

// Takes the stop signals (SIGTERM, SIGINT) of the whole process on one thread of its own and hands
// each to a callback there, outside any signal handler.
class SignalThread {
public:
    using Callback = std::function<void(int signalNumber)>;

    // Blocks the stop signals in the calling thread and ignores SIGPIPE. Threads inherit the mask,
    // so call this before any other thread is created: a thread that leaves the signals unblocked
    // would take them with their default action, ending the process.
    static void blockStopSignals();

    // Blocks the stop signals in the calling thread first; the callback runs on the new thread.
    explicit SignalThread(Callback callback);
    // Returns once the thread has ended; a signal that arrives after that stays pending.
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    void run();

    Callback callback_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace Platform
