#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Entry.h"

// Collects what an engine's log hook is given; the hook is a plain function, so the store is global.
struct LogStore {
    static std::mutex mutex;
    static std::vector<CommunicationsLog::Entry> entries;

    static void hook(CommunicationsLog::EntryPtr entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(*entry));
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }
    static std::vector<CommunicationsLog::Entry> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

// Waits for an event, not for time: the bound only ends a test that has already failed, so it is
// generous enough for a loaded machine.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A raw TCP master on loopback, for frames no Modbus client library would build.
class RawMaster {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's default).
    explicit RawMaster(std::uint16_t port, int receiveBuffer = 0) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receiveBuffer > 0) ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    RawMaster(const RawMaster&) = delete;
    RawMaster& operator=(const RawMaster&) = delete;
    ~RawMaster() { close(); }

    bool connected() const { return connected_; }
    int handle() const { return socket_; }
    void send(const std::vector<std::uint8_t>& bytes) {
        ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Bytes received within the time; stops early once `want` bytes arrived.
    std::vector<std::uint8_t> receive(std::size_t want, int milliseconds = 10000) {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (bytes.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{socket_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t chunk[512];
            const long n = ::recv(socket_, chunk, std::min(sizeof chunk, want - bytes.size()), 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }
    // True once the engine closed the connection (an orderly end of stream). The default waits
    // for a close that is expected; one that must not come is looked for with a short time.
    bool closedByPeer(int milliseconds = 10000) {
        if (closedByPeer_) return true;
        receive(1 << 20, milliseconds);
        return closedByPeer_;
    }
    void close() {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }

private:
    int socket_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};
