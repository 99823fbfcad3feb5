#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Platform {

// A word that one thread sleeps on until another thread changes it, the kernel's own wait queue
// keyed by the word's address. Unlike a condition variable it leaves the caller's mutex alone: a
// waiter woken by a condition variable takes its mutex back marked as contended, so the first
// unlock after every wake-up costs one more system call, and that on the path of every item
// handed to a sleeping consumer.
class WakeWord {
public:
    WakeWord() = default;
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    // What the word holds now: read it before the check that decides to sleep, then sleep with it.
    std::uint32_t current() const { return word_.load(std::memory_order_acquire); }

    // Sleeps while the word still holds `seen`, until wakeAll or `deadline`; it may also return
    // early (a signal, say), so the caller checks again what it waits for.
    void sleepUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const;

    // Changes the word and wakes every thread asleep on it: a sleeper that read the word before
    // this call does not go to sleep on the old value.
    void wakeAll();

private:
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace Platform
