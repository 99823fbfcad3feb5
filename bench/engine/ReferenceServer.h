#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench/engine/LoadGenerator.h"

// The reference: a Modbus TCP slave written on libmodbus in its usual single-threaded select
// loop, serving 1000 holding registers. Runs until stop is set; returns the port it listened on
// through `port` once it listens (0 while starting, -1 on failure).
// cpuNanoseconds receives the CPU time the serving thread used.
void runReferenceServer(std::atomic<int>& port, const std::atomic<bool>& stop, double& cpuNanoseconds);

// The reference on a thread of its own, loaded by `masters` masters for `seconds`, with the CPU time
// of its serving thread per request.
LoadResult measureReference(int masters, double seconds);

// The reference as a one-process server of many devices: one such server per port, each on a thread
// of its own, loaded by `mastersPerPort` masters on each port; the CPU time of all serving threads.
LoadResult measureReference(int ports, int mastersPerPort, double seconds, LoadOperation operation);

// A loopback port that was free a moment ago: the kernel's choice for a socket bound to port 0.
int freeLoopbackPort();
