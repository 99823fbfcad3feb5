#include "platform/WakeWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace Platform {

namespace {
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* deadline,
           std::uint32_t mask)
{
    return ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), op, value, deadline, nullptr, mask);
}
}  // namespace

void WakeWord::sleepUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const
{
    // The steady clock is CLOCK_MONOTONIC, the clock a bitset wait takes its absolute time in.
    const auto since = deadline.time_since_epoch();
    if (since.count() <= 0) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // A value already changed, a wake-up, a signal or the deadline: all end the wait alike.
    futex(word_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at, FUTEX_BITSET_MATCH_ANY);
}

void WakeWord::wakeAll()
{
    word_.fetch_add(1, std::memory_order_release);
    futex(word_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, 0);
}

}  // namespace Platform
