// Measures the Modbus TCP engine (log hook off, and on with a trivial hook) and the libmodbus
// reference server with the same load, 1 and 32 masters, and prints the ratios.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/engine/LoadGenerator.h"
#include "bench/engine/ReferenceServer.h"
#include "modbus/engine/MbusTcpSlaveProtocol.h"

namespace {

// 1000 holding registers in memory, as a simulated device would hold them.
class MemoryTable : public MbusDataTableInterface {
public:
    int readHoldingRegisters(int startRef, std::uint8_t values[], int count) override {
        if (startRef < 1 || startRef - 1 + count > 1000) return 0;
        std::memcpy(values, registers + 2 * (startRef - 1), 2 * static_cast<std::size_t>(count));
        return 1;
    }

private:
    std::uint8_t registers[2000] = {};
};

void dropEntry(CommunicationsLog::EntryPtr) {}

LoadResult measureEngine(bool withHook, int masters, double seconds) {
    MemoryTable table;
    MbusTcpSlaveProtocol engine;
    engine.registerDataTable(-1, &table);
    if (withHook) engine.setLogHook(&dropEntry);
    engine.setPort(0);
    if (engine.open("127.0.0.1") != 0) {
        std::fprintf(stderr, "engine: open failed\n");
        std::exit(1);
    }
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread server([&] {
        const double start = threadCpuNanoseconds();
        while (!stop) engine.serveOnce();
        cpu = threadCpuNanoseconds() - start;
    });
    LoadResult result = runLoad(engine.getBoundPort(), masters, seconds);
    stop = true;
    server.join();
    if (result.requests > 0) result.serverCpuMicrosecondsPerRequest = cpu / 1000.0 / static_cast<double>(result.requests);
    return result;
}

LoadResult measureReference(int masters, double seconds) {
    std::atomic<int> port{0};
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread server(runReferenceServer, std::ref(port), std::cref(stop), std::ref(cpu));
    while (port == 0) std::this_thread::yield();
    LoadResult result;
    if (port > 0) result = runLoad(static_cast<std::uint16_t>(port.load()), masters, seconds);
    stop = true;
    server.join();
    if (result.requests > 0) result.serverCpuMicrosecondsPerRequest = cpu / 1000.0 / static_cast<double>(result.requests);
    return result;
}

void print(const char* name, int masters, const LoadResult& r) {
    std::printf("%-22s %3d masters  %9.0f req/s  p50 %7.1f us  p99 %7.1f us  server CPU %5.2f us/req  errors %ld\n",
                name, masters, r.requestsPerSecond, r.p50Microseconds, r.p99Microseconds,
                r.serverCpuMicrosecondsPerRequest, r.errors);
}

// The round with the median throughput: the machine is shared, so single runs scatter.
LoadResult median(std::vector<LoadResult> rounds) {
    std::sort(rounds.begin(), rounds.end(),
              [](const LoadResult& a, const LoadResult& b) { return a.requestsPerSecond < b.requestsPerSecond; });
    return rounds[rounds.size() / 2];
}

}  // namespace

// engine_bench [seconds per measurement] [rounds] [only this many masters]
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    for (int masters : {1, 32}) {
        if (only != 0 && masters != only) continue;
        std::vector<LoadResult> reference, plain, hooked;
        // Interleaved, so that a burst of other load on the machine hits every contender alike.
        for (int round = 0; round < rounds; ++round) {
            reference.push_back(measureReference(masters, seconds));
            plain.push_back(measureEngine(false, masters, seconds));
            hooked.push_back(measureEngine(true, masters, seconds));
        }
        const LoadResult r = median(reference), p = median(plain), h = median(hooked);
        print("libmodbus reference", masters, r);
        print("engine, no log hook", masters, p);
        print("engine, trivial hook", masters, h);
        if (r.requestsPerSecond > 0)
            std::printf("ratio %2d masters: throughput %.2fx without hook, %.2fx with hook; server CPU per request "
                        "%.2fx and %.2fx less (median of %d rounds)\n\n",
                        masters, p.requestsPerSecond / r.requestsPerSecond, h.requestsPerSecond / r.requestsPerSecond,
                        r.serverCpuMicrosecondsPerRequest / p.serverCpuMicrosecondsPerRequest,
                        r.serverCpuMicrosecondsPerRequest / h.serverCpuMicrosecondsPerRequest, rounds);
    }
    return 0;
}
