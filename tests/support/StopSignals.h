#pragma once

// For tests that send the process its stop signals: those signals are blocked before gtest or
// anything else starts a thread, and a test waits for what the signal brings about.

#include <chrono>
#include <thread>

#include "platform/SignalThread.h"

namespace TestSupport {

// Initialised before main, so before any thread exists: every thread must keep the stop signals
// blocked, or a process-directed SIGTERM would end the test process.
[[maybe_unused]] inline const bool stopSignalsBlocked = [] {
    Platform::SignalThread::blockStopSignals();
    return true;
}();

// Polls until the predicate holds; false after a bound generous enough for a loaded machine.
template <class Predicate>
bool waitFor(Predicate predicate)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace TestSupport
