/*
 * Puts a Modbus TCP server under load from many blocking clients and turns their single latencies
 * into throughput and percentiles. runLoad connects the masters one by one, then gives each
 * connection to a thread of its own, which runs requests from a shared start time to a shared end
 * time. Each thread writes only to its own MasterResult, so no locks are needed, and the results
 * are merged after all threads have been joined.
 */
#include "bench/engine/LoadGenerator.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct MasterResult {
    std::vector<std::uint32_t> latenciesNs;
    long errors = 0;
    bool keepReplyTimes = false;
    std::vector<std::int64_t> replyTimesNs;
};

// Returns null after freeing the context when the connection fails; otherwise the caller owns it.
// A request without a reply gives up after 2 seconds.
modbus_t* connectMaster(std::uint16_t port) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(context, 1);
    modbus_set_response_timeout(context, 2, 0);
    if (modbus_connect(context) != 0) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

// Takes over the context and closes and frees it at the end.
void runMaster(modbus_t* context, LoadOperation operation, int index, Clock::time_point start, Clock::time_point end,
               MasterResult& result) {
    // Room for 1048576 latencies is set aside before the start, so that growing the vector does
    // not disturb the measurement.
    result.latenciesNs.reserve(1 << 20);
    std::uint16_t registers[10] = {};
    std::this_thread::sleep_until(start);
    for (std::uint16_t count = 0;; ++count) {
        const auto before = Clock::now();
        // Checked before each request, also after an error: a request begun just before the end is
        // still finished and counted, and a failing server cannot keep the loop going.
        if (before >= end) break;
        int done = 0;
        if (operation == LoadOperation::readRegisters) {
            done = modbus_read_registers(context, 0, 10, registers);
        } else {
            for (std::uint16_t& value : registers) value = count;
            // Masters on one port write separate blocks: index 2 writes addresses 20 to 29.
            done = modbus_write_registers(context, 10 * index, 10, registers);
        }
        // Both calls return the number of registers on success and -1 on failure. A failed request
        // adds an error but no latency.
        if (done != 10) {
            ++result.errors;
            continue;
        }
        const auto after = Clock::now();
        result.latenciesNs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()));
        if (result.keepReplyTimes)
            result.replyTimesNs.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
    }
    modbus_close(context);
    modbus_free(context);
}

}  // namespace

// Has to be called on the thread to be measured, and the difference of two readings is what
// counts.
double threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

LoadResult runLoad(std::uint16_t port, int masters, double seconds) {
    return runLoad(std::vector<std::uint16_t>{port}, masters, seconds, LoadOperation::readRegisters);
}

LoadResult runLoad(const std::vector<std::uint16_t>& ports, int mastersPerPort, double seconds,
                   LoadOperation operation, std::vector<std::vector<std::int64_t>>* replyTimes) {
    std::vector<MasterResult> results(ports.size() * static_cast<std::size_t>(mastersPerPort));
    for (MasterResult& result : results) {
        result.keepReplyTimes = replyTimes != nullptr;
        if (result.keepReplyTimes) result.replyTimesNs.reserve(1 << 20);
    }
    std::vector<std::thread> threads;
    LoadResult load;
    // Every master connects first, one after the other (a slave takes at most one connection per
    // pass and keeps a short backlog); the clock starts when all are in.
    std::vector<modbus_t*> contexts;
    // Starts again at 0 for each port: two ports with two masters each give 0, 1, 0, 1.
    std::vector<int> indexes;  // of each master on its port
    for (const std::uint16_t port : ports) {
        for (int i = 0; i < mastersPerPort; ++i) {
            if (modbus_t* context = connectMaster(port)) {
                contexts.push_back(context);
                indexes.push_back(i);
            } else {
                ++load.errors;
            }
        }
    }
    // The 100 ms give all threads time to start and go to sleep, so that they begin together.
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const auto end = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    // std::thread copies its arguments; std::ref lets the thread fill the element itself, which
    // stays in place because the vector is not resized.
    for (std::size_t i = 0; i < contexts.size(); ++i)
        threads.emplace_back(runMaster, contexts[i], operation, indexes[i], start, end, std::ref(results[i]));
    for (auto& thread : threads) thread.join();

    if (replyTimes != nullptr) {
        replyTimes->clear();
        for (auto& result : results) replyTimes->push_back(std::move(result.replyTimesNs));
    }
    std::vector<std::uint32_t> all;
    for (const auto& result : results) {
        all.insert(all.end(), result.latenciesNs.begin(), result.latenciesNs.end());
        load.errors += result.errors;
    }
    // Without any reply there is no percentile to index; the errors are still returned, with the
    // rates at 0.
    if (all.empty()) return load;
    std::sort(all.begin(), all.end());
    load.requests = static_cast<long>(all.size());
    load.requestsPerSecond = static_cast<double>(all.size()) / seconds;
    load.p50Microseconds = all[all.size() / 2] / 1000.0;
    // With 1000 sorted latencies p50 is element 500 and p99 element 990; with a single one both
    // are element 0.
    load.p99Microseconds = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    return load;
}
