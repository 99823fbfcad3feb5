/*
 * Runs a Modbus TCP server inside the benchmark process and loads it, giving a figure to set
 * beside others. The longer measureReference starts one runReferenceServer thread per port, waits
 * until each has reported through its atomic port, runs the load, then sets the shared stop flag
 * and joins. The CPU totals are read only after the joins, because each thread writes its own as
 * it leaves its loop.
 */
#include "bench/engine/ReferenceServer.h"

#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "bench/engine/LoadGenerator.h"

int freeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

void runReferenceServer(std::atomic<int>& port, const std::atomic<bool>& stop, double& cpuNanoseconds) {
    const double cpuStart = threadCpuNanoseconds();
    // libmodbus listens on a port it is given; find a free one first.
    const int chosen = freeLoopbackPort();

    modbus_t* context = modbus_new_tcp("127.0.0.1", chosen);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 1000, 0);
    const int listener = modbus_tcp_listen(context, 64);
    if (listener < 0) {
        port = -1;
        return;
    }
    // Published only after the listen succeeded, so whoever waits for a nonzero port can connect
    // at once.
    port = chosen;
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int highest = listener;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
        // select overwrites the set it is given, so it works on a copy; the 100 ms timeout bounds
        // how long an idle server takes to notice stop.
        fd_set ready = all;
        timeval timeout{0, 100000};
        if (::select(highest + 1, &ready, nullptr, nullptr, &timeout) < 0) break;
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client >= 0) {
                    FD_SET(client, &all);
                    if (client > highest) highest = client;
                }
                continue;
            }
            // One context serves all the clients: receive and reply act on whichever socket was
            // set last.
            modbus_set_socket(context, fd);
            const int received = modbus_receive(context, query);
            if (received > 0) {
                modbus_reply(context, query, received, mapping);
            } else if (received == -1) {
                ::close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    // The listener is in this set too, so it is closed here with the remaining clients.
    for (int fd = 0; fd <= highest; ++fd)
        if (FD_ISSET(fd, &all)) ::close(fd);
    cpuNanoseconds = threadCpuNanoseconds() - cpuStart;
    modbus_mapping_free(mapping);
    modbus_free(context);
}

LoadResult measureReference(int masters, double seconds) {
    return measureReference(1, masters, seconds, LoadOperation::readRegisters);
}

LoadResult measureReference(int ports, int mastersPerPort, double seconds, LoadOperation operation) {
    const auto count = static_cast<std::size_t>(ports);
    std::vector<std::atomic<int>> listening(count);
    std::vector<double> cpu(count, 0.0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> servers;
    for (std::size_t i = 0; i < count; ++i)
        servers.emplace_back(runReferenceServer, std::ref(listening[i]), std::cref(stop), std::ref(cpu[i]));
    std::vector<std::uint16_t> chosen;
    // A failed server reports -1 and is left out, which makes the sizes differ and skips the load.
    for (auto& port : listening) {
        while (port == 0) std::this_thread::yield();
        if (port > 0) chosen.push_back(static_cast<std::uint16_t>(port.load()));
    }
    LoadResult result;
    if (chosen.size() == count) result = runLoad(chosen, mastersPerPort, seconds, operation);
    stop = true;
    for (auto& server : servers) server.join();
    double total = 0;
    for (const double used : cpu) total += used;
    // Nanoseconds to microseconds, then per request: two threads of 30,000,000 ns each over 10,000
    // requests give 6.
    if (result.requests > 0) result.serverCpuMicrosecondsPerRequest = total / 1000.0 / static_cast<double>(result.requests);
    return result;
}
