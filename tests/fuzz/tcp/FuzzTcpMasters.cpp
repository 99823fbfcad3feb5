// Fuzzes the Modbus TCP engine with several masters at once. The input is a list of chunks, each
// a selector byte (the low two bits name one of four loopback connections, the other six the
// chunk's length; length 0 hangs that connection up) followed by the chunk's bytes, so that
// requests arrive torn and interleaved across connections, with an engine pass after each chunk.
//
// The target keeps its own view of each stream, framed as the engine frames it, and checks every
// reply against it: well-formed MBAP, in the order of the requests, with their transaction
// identifiers, units and function codes; a connection is closed by the engine exactly when its
// stream holds a bad header or an unknown unit. The engine and the connections that ended on a
// request boundary live on to the next input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "modbus/engine/MbusTcpSlaveProtocol.h"
#include "tests/fuzz/FuzzConnect.h"
#include "tests/fuzz/FuzzDataTable.h"

namespace {

constexpr int kMasters = 4;
constexpr int kHeaderSize = MbusTcpSlaveProtocol::kHeaderSize;

void check(bool holds) {
    if (!holds) __builtin_trap();
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A torn request expires after the master time-out. An input never lasts that long unless the
// machine stalls; the connection that the engine then closes is no fault of the engine's.
bool expired = false;

void checkEntry(CommunicationsLog::EntryPtr entry) {
    check(entry->length == entry->rawMessage.size());
    const std::string& text = entry->errorMessage;
    if (text.rfind("Received package too small(", 0) == 0 || text.rfind("received package length mismatch(", 0) == 0)
        expired = true;
}

MbusTcpSlaveProtocol& engine() {
    static FuzzDataTable table;
    static MbusTcpSlaveProtocol* instance = [] {
        auto* created = new MbusTcpSlaveProtocol;
        table.configure(5);
        created->registerDataTable(1, &table);
        created->registerDataTable(7, &table);
        // Also the longest a pass waits, which it does only when the engine has nothing to read:
        // every pass of the target follows bytes, a connect or a hang-up.
        created->setMasterTimeout(1000);
        created->setLogHook(&checkEntry);
        created->setPort(0);
        if (created->open("127.0.0.1") != 0) std::abort();
        return created;
    }();
    return *instance;
}

bool registeredUnit(std::uint8_t unit) { return unit == 1 || unit == 7; }

struct Expected {
    std::uint16_t transactionId;
    std::uint8_t unit;
    std::uint8_t functionCode;
};

// One master and what the target expects of the engine on its connection.
struct Connection {
    int socket = -1;
    std::vector<std::uint8_t> pending;  // sent bytes after the last complete request
    std::deque<Expected> expected;      // replies due, oldest first
    std::vector<std::uint8_t> received; // reply bytes not yet matched
    bool doomed = false;                // the engine must close it
    bool ended = false;                 // the engine closed it

    bool open() const { return socket >= 0; }

    // Frames the stream as the engine does.
    void sent(const std::uint8_t* bytes, std::size_t count) {
        if (doomed) return;
        pending.insert(pending.end(), bytes, bytes + count);
        while (pending.size() >= static_cast<std::size_t>(kHeaderSize)) {
            const int length = u16(pending.data() + 4);
            if (length > MbusTcpSlaveProtocol::kMaxLength || u16(pending.data() + 2) != 0 || length <= 1) {
                doomed = true;
                return;
            }
            if (pending.size() < static_cast<std::size_t>(kHeaderSize + length)) return;
            const std::uint8_t unit = pending[6];
            const std::uint8_t functionCode = pending[7];
            if (!registeredUnit(unit)) {
                doomed = true;
                return;
            }
            // Diagnostics without its sub-function carries nothing to echo.
            if (!(functionCode == 8 && length < 4)) expected.push_back({u16(pending.data()), unit, functionCode});
            pending.erase(pending.begin(), pending.begin() + kHeaderSize + length);
        }
    }

    // Takes what arrived and matches every complete reply.
    void drain() {
        if (!open() || ended) return;
        for (;;) {
            std::uint8_t chunk[4096];
            const long n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.insert(received.end(), chunk, chunk + n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
            break;
        }
        while (received.size() >= static_cast<std::size_t>(kHeaderSize)) {
            const int length = u16(received.data() + 4);
            check(u16(received.data() + 2) == 0);
            check(length >= 3 && length <= MbusTcpSlaveProtocol::kMaxLength);
            if (received.size() < static_cast<std::size_t>(kHeaderSize + length)) break;
            check(!expected.empty());
            const Expected& request = expected.front();
            check(u16(received.data()) == request.transactionId);
            check(received[6] == request.unit);
            check(received[7] == request.functionCode || received[7] == (request.functionCode | 0x80));
            expected.pop_front();
            received.erase(received.begin(), received.begin() + kHeaderSize + length);
        }
        if (ended) {
            // Only what the stream called for, and nothing left unanswered before it.
            check(doomed || expired);
            check(expired || (expected.empty() && received.empty()));
        }
    }

    // Nothing more is owed on this connection.
    bool settled() const {
        if (!open() || ended) return true;
        return !doomed && expected.empty();
    }

    void hangUp() {
        if (socket >= 0) ::close(socket);
        *this = Connection();
    }
};

Connection connections[kMasters];

void connect(Connection& connection, std::uint16_t port) {
    connection.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(connection.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection.socket < 0 || !FuzzSupport::connectTo(connection.socket, address)) std::abort();
}

// False when the engine has closed the connection.
bool sendAll(int socket, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const long n = ::send(socket, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void drainAll() {
    for (auto& connection : connections) connection.drain();
}

int openCount() {
    int count = 0;
    for (const auto& connection : connections) count += connection.open() ? 1 : 0;
    return count;
}

// Passes until every connection is settled. Each pass has something to read while one is not (a
// request, a bad header or a new connection), so none waits out the master time-out.
void settle(MbusTcpSlaveProtocol& server) {
    for (int pass = 0; pass < 200; ++pass) {
        bool all = true;
        for (const auto& connection : connections) all = all && connection.settled();
        if (all) return;
        server.serveOnce();
        drainAll();
    }
    check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    MbusTcpSlaveProtocol& server = engine();
    expired = false;
    const std::uint16_t port = server.getBoundPort();

    std::size_t offset = 0;
    while (offset < size) {
        const std::uint8_t selector = data[offset++];
        Connection& connection = connections[selector & 3];
        const std::size_t length = std::min<std::size_t>(selector >> 2, size - offset);
        if (length == 0) {
            connection.hangUp();
            continue;
        }
        if (connection.doomed || connection.ended) {
            // The engine closes it once it reads the bad part; then the master connects anew.
            settle(server);
            connection.hangUp();
        }
        if (!connection.open()) connect(connection, port);
        if (!sendAll(connection.socket, data + offset, length)) {
            check(connection.doomed || expired);  // the engine never closes a connection for nothing
            connection.ended = true;
        }
        connection.sent(data + offset, length);
        offset += length;
        server.serveOnce();
        drainAll();
    }
    settle(server);

    // A connection left inside a request starts the next input afresh.
    for (auto& connection : connections)
        if (connection.doomed || connection.ended || !connection.pending.empty()) connection.hangUp();
    for (int pass = 0; pass < 200 && server.getConnectionCount() != openCount(); ++pass) {
        server.serveOnce();
        drainAll();
    }
    check(server.getConnectionCount() == openCount());
    check(server.isOpen());
    return 0;
}
