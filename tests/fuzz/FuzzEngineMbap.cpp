// Fuzzes the Modbus TCP engine with a byte stream from one master on loopback: the stream is cut
// into segments of fuzzer-chosen sizes, with engine passes between them, then the master closes.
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

#include "modbus/engine/MbusTcpSlaveProtocol.h"
#include "tests/fuzz/FuzzConnect.h"
#include "tests/fuzz/FuzzDataTable.h"

namespace {

void discardEntry(CommunicationsLog::EntryPtr entry) {
    if (entry->length != entry->rawMessage.size()) __builtin_trap();
}

MbusTcpSlaveProtocol& engine() {
    static FuzzDataTable table;
    static MbusTcpSlaveProtocol* instance = [] {
        auto* created = new MbusTcpSlaveProtocol;
        table.configure(3);
        created->registerDataTable(1, &table);
        created->registerDataTable(7, &table);
        created->setMasterTimeout(2);  // incomplete requests expire quickly
        created->setLogHook(&discardEntry);
        created->setPort(0);
        if (created->open("127.0.0.1") != 0) std::abort();
        return created;
    }();
    return *instance;
}

void drain(int socket) {
    std::uint8_t sink[4096];
    while (::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 2048) return 0;
    MbusTcpSlaveProtocol& server = engine();
    const int master = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(master, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.getBoundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (master < 0 || !FuzzSupport::connectTo(master, address)) std::abort();
    for (int pass = 0; pass < 20 && server.getConnectionCount() == 0; ++pass) server.serveOnce();

    // The first byte gives the segment size (1 to 16 bytes, or everything at once).
    const std::size_t segment = (data[0] & 0x0F) + 1;
    const bool whole = (data[0] & 0x10) != 0;
    std::size_t offset = 1;
    while (offset < size && server.getConnectionCount() > 0) {
        const std::size_t count = whole ? size - offset : std::min(segment, size - offset);
        ::send(master, data + offset, count, MSG_NOSIGNAL);
        offset += count;
        server.serveOnce();
        drain(master);
    }
    ::shutdown(master, SHUT_WR);
    for (int pass = 0; pass < 50 && server.getConnectionCount() > 0; ++pass) {
        server.serveOnce();
        drain(master);
    }
    ::close(master);
    // Whatever the stream did, the engine ends with no master and keeps listening.
    for (int pass = 0; pass < 50 && server.getConnectionCount() > 0; ++pass) server.serveOnce();
    if (server.getConnectionCount() != 0 || !server.isOpen()) __builtin_trap();
    return 0;
}
