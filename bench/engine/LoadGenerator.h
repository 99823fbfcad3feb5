#pragma once

#include <cstdint>

// Lock-step Modbus TCP masters (libmodbus): each reads 10 holding registers with FC 3, waits for
// the reply, and asks again, until the time is up.
struct LoadResult {
    double requestsPerSecond = 0;
    double p50Microseconds = 0;
    double p99Microseconds = 0;
    long errors = 0;
};

LoadResult runLoad(std::uint16_t port, int masters, double seconds);
