/*
 * Wraps the Linux socket calls in small functions on a plain descriptor and keeps no state of its
 * own, so the reason for a failure lives only in errno and must be fetched with lastError before
 * another call changes it. A listener is built by openTcp, the option setters, bind and listen;
 * pollReadable then tells when accept or receive has something to take. The error predicates sort
 * the number from lastError into cases a caller can act on.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Sockets {

namespace {
bool setIntOption(Handle socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}
}  // namespace

int startup() { return 0; }
void cleanup() {}

Handle openTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool setNonBlocking(Handle socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // carried over.
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setReuseAddress(Handle socket) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }
bool setNoDelay(Handle socket) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }
bool setReceiveBuffer(Handle socket, int bytes) { return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes); }
bool setKeepAlive(Handle socket, int idleSeconds, int intervalSeconds, int probes) {
    // The timings are in place before SO_KEEPALIVE turns probing on. With 10, 2 and 3, a silent
    // dead peer is given up after about 10 + 3 * 2 = 16 seconds. The first refused option ends the
    // chain and leaves the earlier ones set.
    return setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
           setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
           setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probes) &&
           setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool setUserTimeout(Handle socket, int milliseconds) {
    return setIntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, milliseconds);
}

void close(Handle socket) {
    // The handle comes by value, so the caller's copy keeps its number; closing it again could hit
    // a descriptor that has since been given the same number.
    if (socket != kInvalid) ::close(socket);
}

bool parseIpv4(const char* text, std::uint32_t& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text, &parsed) != 1) return false;
    address = parsed.s_addr;
    return true;
}

bool resolveIpv4(const char* host, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // The AF_INET hint makes the cast to sockaddr_in valid. The address is copied out before the
    // list that holds it is freed.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

BindResult bind(Handle socket, std::uint32_t address, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    // Only the port is converted, because the address already comes in network order. Port 0 lets
    // the kernel choose one, which localPort then reads back.
    local.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return BindResult::kOk;
    switch (errno) {
        case EACCES:
        case EPERM:
            return BindResult::kAccessDenied;
        case EADDRINUSE:
            return BindResult::kAddressInUse;
        default:
            return BindResult::kOtherError;
    }
}

bool listen(Handle socket, int backlog) { return ::listen(socket, backlog) == 0; }

int maxListenBacklog() {
    // The administrator may have raised the limit above the header's value.
    int limit = SOMAXCONN;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int configured = 0;
        // The file can only raise the result: with SOMAXCONN at 4096, a configured 8192 gives
        // 8192, while 1024 or unreadable text leaves 4096.
        if (std::fscanf(file, "%d", &configured) == 1 && configured > limit) limit = configured;
        std::fclose(file);
    }
    return limit;
}

std::uint16_t localPort(Handle socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

Handle accept(Handle listener, Peer& peer) {
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    // accept4 sets both flags as it creates the descriptor, so no child started by another thread
    // can inherit it in between. The peer is filled in only on success.
    const Handle socket =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
        peer.address = remote.sin_addr.s_addr;
        peer.port = ntohs(remote.sin_port);
    }
    return socket;
}

long receive(Handle socket, void* buffer, std::size_t length) { return ::recv(socket, buffer, length, 0); }

long send(Handle socket, const void* buffer, std::size_t length) {
    // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which by default
    // ends the process; here it returns -1 with EPIPE.
    return ::send(socket, buffer, length, MSG_NOSIGNAL);
}

long unacknowledgedBytes(Handle socket) {
    int bytes = 0;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

int lastError() { return errno; }
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void formatIpv4(std::uint32_t address, char out[16]) {
    in_addr value{};
    value.s_addr = address;
    if (::inet_ntop(AF_INET, &value, out, 16) == nullptr) out[0] = '\0';
}

int pollReadable(PollEntry* entries, int count, int timeoutMs, const WakeEvent* wake) {
    constexpr int kMaxEntries = 64;
    pollfd fds[kMaxEntries];
    // The check must come before the loop that fills the fixed array; 65 entries are refused as a
    // whole, not cut to 64.
    if (count > kMaxEntries) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < count; ++i) fds[i] = {entries[i].socket, POLLIN, 0};
    const int ready = wake != nullptr ? wake->poll(fds, static_cast<unsigned long>(count), timeoutMs)
                                      : ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    // Testing ready first clears the flags after a time-out or failure. Errors and invalid
    // descriptors count as readable too, so that the next receive brings them to light.
    for (int i = 0; i < count; ++i) entries[i].readable = ready > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    return ready;
}

}  // namespace Platform::Sockets
