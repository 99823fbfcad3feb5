/*
 * Reads time through one atomic function pointer, which starts at the monotonic clock and can be
 * swapped while other threads read it.
 */
#include "platform/TickCount.h"

#include <atomic>
#include <ctime>

namespace Platform {
namespace {

std::uint32_t monotonicTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widening to 64 bits first keeps the product from overflowing.
    auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::atomic<TickSource> source{&monotonicTicks};

}  // namespace

std::uint32_t tickCount() { return source.load(std::memory_order_relaxed)(); }

void setTickSource(TickSource replacement) {
    source.store(replacement ? replacement : &monotonicTicks, std::memory_order_relaxed);
}

}  // namespace Platform
