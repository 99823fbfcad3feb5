#pragma once

#include <atomic>
#include <cstdint>

// The reference: a Modbus TCP slave written on libmodbus in its usual single-threaded select
// loop, serving 1000 holding registers. Runs until stop is set; returns the port it listened on
// through `port` once it listens (0 while starting, -1 on failure).
// cpuNanoseconds receives the CPU time the serving thread used.
void runReferenceServer(std::atomic<int>& port, const std::atomic<bool>& stop, double& cpuNanoseconds);
