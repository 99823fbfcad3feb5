#pragma once

#include <chrono>

namespace Platform {

// Lets the calling thread's timed waits end within `slack` of their time instead of the system's
// default of about 50 us, by which the kernel may defer a wake-up to batch it with others. A
// thread that sleeps for a hundred microseconds at a time would otherwise sleep half as long
// again. Threads started by the caller afterwards inherit it.
void setTimerSlack(std::chrono::nanoseconds slack);

}  // namespace Platform
