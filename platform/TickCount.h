#pragma once

#include <cstdint>

namespace Platform {

// A millisecond tick count that wraps at 2^32; compare ticks only by unsigned difference.
using TickSource = std::uint32_t (*)();

// Milliseconds of the monotonic clock, truncated to 32 bits, unless a source was injected.
std::uint32_t tickCount();

// Replaces the clock (tests); null restores the monotonic clock.
void setTickSource(TickSource source);

}  // namespace Platform
