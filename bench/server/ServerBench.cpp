// Measures the built server as a whole, started as its own process in a temporary folder: lock-step
// FC 3 of 10 registers against one Modbus TCP device created over REST (every frame goes to the
// communications log), 1 and 32 masters, interleaved with the libmodbus reference server in the
// same run; the server's CPU over 10 idle seconds; and the time and resident memory to create
// 1,000 Modbus TCP devices by POST, each then asked once over Modbus.
//
//   server_bench [seconds per measurement] [rounds] [devices]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchServer.h"

using namespace bench;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int devices = argc > 3 ? std::atoi(argv[3]) : 1000;
    signal(SIGPIPE, SIG_IGN);
    // Each figure shows as soon as it is measured, also when the output is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set<int> taken;

    {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        const int port = freePorts(1, taken)[0];
        const std::string body = R"({"networkItemList":[)" + tcpDevice("Bench", port) + "]}";
        std::string reply;
        if (server.api().request(http::verb::post, "/api/network", body, &reply) != 200 ||
            reply.find(R"("code":0)") == std::string::npos)
            fail("POST of the device failed: " + reply);
        if (!answers(port, std::chrono::seconds(30))) fail("the device does not answer");

        for (int masters : {1, 32}) {
            std::vector<LoadResult> reference, served;
            // Interleaved, so that a burst of other load on the machine hits both alike.
            for (int round = 0; round < rounds; ++round) {
                reference.push_back(measureReference(masters, seconds));
                served.push_back(measureServer(server, port, masters, seconds));
            }
            const LoadResult r = median(reference), s = median(served);
            print("libmodbus reference", masters, r);
            print("server, frames logged", masters, s);
            if (r.requestsPerSecond > 0)
                std::printf("ratio %2d masters: throughput %.2fx the reference (median of %d rounds)\n\n", masters,
                            s.requestsPerSecond / r.requestsPerSecond, rounds);
        }

        // Idle: no master, no request; only the server's own rhythm (heartbeats, reaping).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = server.cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("idle: server CPU %.2f%% of one core over 10 s\n\n", (server.cpuSeconds() - before) * 10.0);
    }

    if (devices > 0) {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        const auto ports = freePorts(static_cast<std::size_t>(devices), taken);
        const double rssBefore = server.memoryMiB("VmRSS:");
        const auto start = Clock::now();
        int refused = 0;
        for (int i = 0; i < devices; ++i) {
            const std::string body = R"({"networkItemList":[)" + tcpDevice("Device " + std::to_string(i), ports[i]) + "]}";
            std::string reply;
            if (server.api().request(http::verb::post, "/api/network", body, &reply) != 200 ||
                reply.find(R"("code":0)") == std::string::npos)
                ++refused;
        }
        const double created = std::chrono::duration<double>(Clock::now() - start).count();
        int answering = 0;
        for (int port : ports) answering += answers(port, std::chrono::seconds(10)) ? 1 : 0;
        std::printf("%d devices by POST: %.2f s (%.1f ms each), %d refused; %d of %d answer FC 3; "
                    "server RSS %.0f MiB (%.0f MiB before, peak %.0f MiB)\n",
                    devices, created, created * 1000.0 / devices, refused, answering, devices,
                    server.memoryMiB("VmRSS:"), rssBefore, server.memoryMiB("VmHWM:"));
        const double stopped = server.stop(std::chrono::seconds(600));
        if (stopped < 0)
            std::printf("stop with %d devices: not ended after 600 s, killed\n", devices);
        else
            std::printf("stop with %d devices: %.1f s from SIGTERM to exit\n", devices, stopped);
    }
    return 0;
}
