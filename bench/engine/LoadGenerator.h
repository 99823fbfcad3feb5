#pragma once

#include <cstdint>
#include <vector>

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

// What each master asks, over and over: FC 3 reading 10 holding registers, or FC 16 writing 10
// (master i at address 10 i, a count that grows with every write).
enum class LoadOperation { readRegisters, writeRegisters };

// `mastersPerPort` masters on every one of `ports`, all started together. With `replyTimes`, the
// steady-clock time (ns) of each reply that came back, per master in the order of `ports`, in the
// order of its requests.
LoadResult runLoad(const std::vector<std::uint16_t>& ports, int mastersPerPort, double seconds,
                   LoadOperation operation, std::vector<std::vector<std::int64_t>>* replyTimes = nullptr);
