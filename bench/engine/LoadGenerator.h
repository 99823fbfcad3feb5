#pragma once

#include <cstdint>

// Lock-step Modbus TCP masters (libmodbus): each reads 10 holding registers with FC 3, waits for
// the reply, and asks again, until the time is up.
struct LoadResult {
    double requestsPerSecond = 0;
    double p50Microseconds = 0;
    double p99Microseconds = 0;
    long errors = 0;
    long requests = 0;
    double serverCpuMicrosecondsPerRequest = 0;  // filled in by the caller that ran the server
};

// CPU time of the calling thread: unlike throughput, barely disturbed by other load on the machine.
double threadCpuNanoseconds();

LoadResult runLoad(std::uint16_t port, int masters, double seconds);
