#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/WakeEvent.h"

// Thin BSD-socket layer under the Modbus TCP engine, so that the engine includes no OS header.
// IPv4 addresses travel in network byte order; every call reports failure as false or -1 and
// leaves the reason in lastError().
namespace Platform::Sockets {

using Handle = int;
inline constexpr Handle kInvalid = -1;

// The socket library needs no start on this platform; kept so that owners pair start and release.
int startup();
void cleanup();

Handle openTcp();
bool setNonBlocking(Handle socket);
bool setReuseAddress(Handle socket);
bool setNoDelay(Handle socket);
bool setReceiveBuffer(Handle socket, int bytes);
// Probes a connection silent for idleSeconds every intervalSeconds; after `probes` unanswered
// ones the connection fails, and the next receive says so.
bool setKeepAlive(Handle socket, int idleSeconds, int intervalSeconds, int probes);
// Data left unacknowledged this long (also a keep-alive probe) fails the connection.
bool setUserTimeout(Handle socket, int milliseconds);
void close(Handle socket);

// Dotted decimal IPv4 text only.
bool parseIpv4(const char* text, std::uint32_t& address);
// Host name to its first IPv4 address.
bool resolveIpv4(const char* host, std::uint32_t& address);

enum class BindResult { kOk, kAccessDenied, kAddressInUse, kOtherError };
BindResult bind(Handle socket, std::uint32_t address, std::uint16_t port);
bool listen(Handle socket, int backlog);
// The longest listen queue the system grants (a larger backlog is cut to it).
int maxListenBacklog();
// The port a bound socket got (for port 0), in host byte order; 0 on failure.
std::uint16_t localPort(Handle socket);

struct Peer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;  // host byte order
};
// Accepted sockets are non-blocking and close on exec.
Handle accept(Handle listener, Peer& peer);

// recv and send semantics; send never raises SIGPIPE.
long receive(Handle socket, void* buffer, std::size_t length);
long send(Handle socket, const void* buffer, std::size_t length);
// Bytes sent on the connection that the peer has not acknowledged yet, with those still waiting
// to go out; -1 on failure.
long unacknowledgedBytes(Handle socket);

int lastError();
bool wouldBlock(int error);     // try again later: not a failure
bool interrupted(int error);    // a signal cut the call short
bool outOfDescriptors(int error);

// Writes the dotted decimal form with its terminator; out needs 16 bytes.
void formatIpv4(std::uint32_t address, char out[16]);

struct PollEntry {
    Handle socket = kInvalid;
    bool readable = false;  // data, an orderly close or an error: the next receive tells which
};
// Waits at most timeoutMs (negative: without limit) for one of the sockets; the number of ready
// sockets, 0 on time-out, -1 on failure. A signalled wake event ends the wait as a signal does
// (-1, interrupted).
int pollReadable(PollEntry* entries, int count, int timeoutMs, const WakeEvent* wake = nullptr);

}  // namespace Platform::Sockets
