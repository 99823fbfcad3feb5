// The server at rest and at scale: idle CPU and wake-ups with 0, 100 and 1,000 devices; resident
// memory of 1,000 default TCP devices, before and after two project PUTs of the same project, the
// PUT's answer time and the time of one more POST; 10,000 devices on loopback addresses.
//
// bench/server/idle_bench [seconds of each idle measurement] [devices of the large network].
// Devices listen on addresses of 127.0.0.0/8 on one port, so that no port is hunted for; every
// figure is the server process's own, read from /proc.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>

#include "bench/server/BenchServer.h"

namespace {

using namespace bench;

// The service unit's descriptor limit (LimitNOFILE): the server raises its soft limit to it.
constexpr rlim_t kUnitDescriptorLimit = 65536;
constexpr int kPostSize = 1000;

std::string loopbackAddress(int index) {
    // 127.1.0.1 onwards, never 127.0.0.1, on which the tests of others listen.
    const int host = index + 1;
    return "127." + std::to_string(1 + host / 65536) + "." + std::to_string(host / 256 % 256) + "." +
           std::to_string(host % 256);
}

std::string deviceAt(const std::string& name, const std::string& address, int port) {
    std::string item = tcpDevice(name, port);
    const std::string local = R"("ipAddress":"127.0.0.1")";
    item.replace(item.find(local), local.size(), R"("ipAddress":")" + address + "\"");
    return item;
}

// One POST of the devices first..first+count-1; false when it was refused.
bool postDevices(ServerProcess& server, int first, int count, int port, std::string* reply = nullptr) {
    std::string body = R"({"networkItemList":[)";
    for (int i = first; i < first + count; ++i) {
        if (i > first) body += ',';
        body += deviceAt("Device " + std::to_string(i), loopbackAddress(i), port);
    }
    body += "]}";
    std::string answer;
    const int status = server.api().request(http::verb::post, "/api/network", body, &answer);
    if (reply) *reply = answer;
    return status == 200 && answer.find(R"("code":0)") != std::string::npos;
}

int countAnswering(int devices, int port) {
    int answering = 0;
    for (int i = 0; i < devices; ++i) answering += answers(port, std::chrono::seconds(30), loopbackAddress(i)) ? 1 : 0;
    return answering;
}

// Context switches of every thread of the process so far: each is one wake-up of a thread that
// slept (voluntary) or was put off the processor (nonvoluntary).
long long contextSwitches(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    ::closedir(dir);
    return total;
}

int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// CPU share (per cent of one core) and wake-ups a second over `seconds`, in windows of 3 s whose
// median and range are reported. The reading of /proc itself wakes nothing of the server.
void measureIdle(ServerProcess& server, int devices, int seconds) {
    const pid_t pid = server.pid();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the start's work settles
    const int windows = std::max(1, seconds / 3);
    const double window = static_cast<double>(seconds) / windows;
    std::vector<double> cpu, wakeUps;
    double cpuTotal = server.cpuSeconds();
    long long switchesTotal = contextSwitches(pid);
    const double cpuStart = cpuTotal;
    const long long switchesStart = switchesTotal;
    const auto start = Clock::now();
    for (int w = 0; w < windows; ++w) {
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
        const double cpuNow = server.cpuSeconds();
        const long long switchesNow = contextSwitches(pid);
        cpu.push_back(100.0 * (cpuNow - cpuTotal) / elapsed);
        wakeUps.push_back(static_cast<double>(switchesNow - switchesTotal) / elapsed);
        cpuTotal = cpuNow;
        switchesTotal = switchesNow;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Spread c = spreadOf(cpu), k = spreadOf(wakeUps);
    std::printf("idle, %5d devices, %2d threads, %d s: CPU %.3f%% of a core (windows of %.0f s: median %.3f, %.3f-%.3f); "
                "wake-ups %.1f/s (median %.1f, %.1f-%.1f)\n",
                devices, threadCount(pid), seconds, 100.0 * (cpuTotal - cpuStart) / elapsed, window, c.median, c.min,
                c.max, static_cast<double>(switchesTotal - switchesStart) / elapsed, k.median, k.min, k.max);
}

double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int large = argc > 2 ? std::atoi(argv[2]) : 10000;
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // As the service unit starts the server: the server takes the soft limit up to this.
    rlimit files{kUnitDescriptorLimit, kUnitDescriptorLimit};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) std::printf("descriptor limit could not be raised to %lu\n", files.rlim_max);
    std::set<int> taken;
    const int port = freePorts(1, taken)[0];

    // Idle, with nothing, with 100 and with 1,000 devices.
    for (int devices : {0, 100, 1000}) {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        if (devices > 0 && !postDevices(server, 0, devices, port)) fail("POST of the devices failed");
        if (countAnswering(devices, port) != devices) fail("not every device answers");
        measureIdle(server, devices, seconds);
    }

    // 1,000 default TCP devices by one POST: memory, project PUTs, a single POST.
    {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        const double before = server.memoryMiB("VmRSS:");
        const double posted = secondsOf([&] {
            if (!postDevices(server, 0, kPostSize, port)) fail("POST of 1,000 devices failed");
        });
        const int answering = countAnswering(kPostSize, port);
        const double resident = server.memoryMiB("VmRSS:");
        std::printf("1,000 devices by one POST: %.2f s; %d of 1000 answer FC 3; %d threads; RSS %.1f MiB "
                    "(%.1f MiB before, peak %.1f MiB)\n",
                    posted, answering, threadCount(server.pid()), resident, before, server.memoryMiB("VmHWM:"));

        // The same traffic again without a PUT: what the FC 3 checks alone add (log queue, database).
        const int rechecked = countAnswering(kPostSize, port);
        std::printf("checked again without a PUT: %d of 1000 answer FC 3; RSS %.1f MiB (%.2fx)\n", rechecked,
                    server.memoryMiB("VmRSS:"), server.memoryMiB("VmRSS:") / resident);

        std::string project;
        if (server.api().request(http::verb::get, "/api/quorvaneServerConfigProject", "", &project) != 200)
            fail("GET of the project failed");
        std::vector<double> puts;
        for (int round = 0; round < 2; ++round) {
            std::string reply;
            int status = 0;
            puts.push_back(secondsOf([&] {
                status = server.api().request(http::verb::put, "/api/quorvaneServerConfigProject", project, &reply);
            }));
            if (status != 200 || reply.find(R"("code":0)") == std::string::npos) fail("PUT of the project failed: " + reply);
            const int again = countAnswering(kPostSize, port);
            std::printf("project PUT %d: answered in %.3f s; %d of 1000 answer FC 3 after it; RSS %.1f MiB (%.2fx)\n",
                        round + 1, puts.back(), again, server.memoryMiB("VmRSS:"),
                        server.memoryMiB("VmRSS:") / resident);
        }

        // One device more, 20 times, on a network of 1,000.
        std::vector<double> single;
        for (int i = 0; i < 20; ++i) {
            single.push_back(1000.0 * secondsOf([&] {
                if (!postDevices(server, kPostSize + i, 1, port)) fail("single POST failed");
            }));
        }
        const Spread s = spreadOf(single);
        std::printf("single POST at 1,000 devices: median %.1f ms (%.1f-%.1f ms over 20)\n", s.median, s.min, s.max);
    }

    // The large network, in POSTs of 1,000.
    if (large > 0) {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        std::vector<double> posts;
        for (int first = 0; first < large; first += kPostSize) {
            const int count = std::min(kPostSize, large - first);
            std::string reply;
            posts.push_back(secondsOf([&] {
                if (!postDevices(server, first, count, port, &reply)) fail("POST of devices failed: " + reply);
            }));
        }
        const double created = std::accumulate(posts.begin(), posts.end(), 0.0);
        int answering = 0;
        const double checked = secondsOf([&] { answering = countAnswering(large, port); });
        std::printf("%d devices by POSTs of 1,000: %.1f s (slowest POST %.2f s); %d of %d answer FC 3 (checked in "
                    "%.1f s); %d threads; RSS %.1f MiB (peak %.1f MiB)\n",
                    large, created, *std::max_element(posts.begin(), posts.end()), answering, large, checked,
                    threadCount(server.pid()), server.memoryMiB("VmRSS:"), server.memoryMiB("VmHWM:"));
        const double stopped = server.stop(std::chrono::seconds(600));
        std::printf("stop with %d devices: %.1f s from SIGTERM to exit\n", large, stopped);
    }
    return 0;
}
