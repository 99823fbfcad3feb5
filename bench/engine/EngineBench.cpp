// Measures the Modbus TCP engine alone, the engine with the communications log attached as every
// TCP channel runs it (CommunicationsLog::writeEntry as its hook, the log in a temporary working
// folder), and the libmodbus reference server, with the same load of 1 and 32 masters. Rounds
// interleave the three; each ratio printed is the median of the per-round ratios against the
// reference of the same round, with their spread.
//
// engine_bench [seconds per measurement] [rounds] [only this many masters]
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/LoadGenerator.h"
#include "bench/engine/ReferenceServer.h"
#include "commlog/CommunicationsLog.h"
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

LoadResult measureEngine(bool logged, int masters, double seconds) {
    MemoryTable table;
    MbusTcpSlaveProtocol engine;
    engine.registerDataTable(-1, &table);
    if (logged) engine.setLogHook(&CommunicationsLog::writeEntry);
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

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

// Rows the log has stored since its file was made: rowids only grow, the ring drops the oldest.
long long rowsStored(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT max(rowid) FROM log;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;

    // The log as the service sets it up, in a working folder of the run's own.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-engine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir(pattern);
    std::filesystem::current_path(dir);
    CommunicationsLog::initialize();

    long long framesLogged = 0;  // each answered request logs its request and its response
    for (int masters : {1, 32}) {
        if (only != 0 && masters != only) continue;
        std::vector<LoadResult> reference, plain, logged;
        std::vector<double> plainRatios, loggedRatios, plainCpu, loggedCpu;
        // Interleaved, so that a burst of other load on the machine hits every contender alike.
        for (int round = 0; round < rounds; ++round) {
            reference.push_back(measureReference(masters, seconds));
            plain.push_back(measureEngine(false, masters, seconds));
            logged.push_back(measureEngine(true, masters, seconds));
            framesLogged += 2 * logged.back().requests;
            const double r = reference.back().requestsPerSecond;
            const double c = reference.back().serverCpuMicrosecondsPerRequest;
            plainRatios.push_back(plain.back().requestsPerSecond / r);
            loggedRatios.push_back(logged.back().requestsPerSecond / r);
            plainCpu.push_back(plain.back().serverCpuMicrosecondsPerRequest / c);
            loggedCpu.push_back(logged.back().serverCpuMicrosecondsPerRequest / c);
        }
        print("libmodbus reference", masters, median(reference));
        print("engine alone", masters, median(plain));
        print("engine with the log", masters, median(logged));
        const Spread p = spread(plainRatios), l = spread(loggedRatios);
        const Spread pc = spread(plainCpu), lc = spread(loggedCpu);
        std::printf("throughput against libmodbus, %2d masters (median of %d per-round ratios, spread):\n"
                    "  engine alone        %.2fx  (%.2f to %.2f)\n"
                    "  engine with the log %.2fx  (%.2f to %.2f)\n"
                    "server-thread CPU per request against libmodbus:\n"
                    "  engine alone        %.2fx  (%.2f to %.2f)\n"
                    "  engine with the log %.2fx  (%.2f to %.2f)\n\n",
                    masters, rounds, p.median, p.low, p.high, l.median, l.low, l.high, pc.median, pc.low,
                    pc.high, lc.median, lc.low, lc.high);
    }

    CommunicationsLog::shutdown();
    const long long stored = rowsStored(dir / "Logs" / "CommunicationsLog.db");
    std::printf("log: %lld rows stored for %lld request and response frames (the rest are connection ends)\n",
                stored, framesLogged);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
    return 0;
}
