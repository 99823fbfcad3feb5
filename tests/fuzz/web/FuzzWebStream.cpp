// Arbitrary bytes as what one client sends on a real connection of the web library's event
// manager, over loopback, cut into pieces that arrive in separate reads (the first byte chooses
// the cuts): the parser, its limits, the upgrade and the WebSocket framing, and the connection's
// state across the reads. Whatever arrives, the connection answers the requests it delivered in
// their order with complete replies (and at most one refusal of its own after them), after an
// upgrade sends only well-formed server frames, echoing the messages in order, and is gone once
// the client has closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/web/FakeConnection.h"
#include "web/mongoose/Manager.h"
#include "web/mongoose/WsFrame.h"

namespace {

// What the client received, for the report of a failed check.
std::string gReceived;

void check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::string shown;
    for (const unsigned char c : gReceived) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            static const char kDigits[] = "0123456789abcdef";
            shown += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
        }
    }
    std::fprintf(stderr, "check at line %d failed; received: %s\n", line, shown.c_str());
    std::abort();
}

// What the client must see, in order: the reply body of each request the handler answered, "" for
// an upgrade, and the payload of each echoed message.
struct Expected {
    std::vector<std::string> replies;
    std::vector<std::string> echoes;
    bool upgraded = false;
};

Expected gExpected;
Mongoose::Manager* gManager = nullptr;
std::uint16_t gPort = 0;

// Answers like the web-server thread does: an upgrade request is upgraded, "/close" is answered
// and closed, anything else answered with what it was; messages are echoed.
void handle(Mongoose::Connection& c, Mongoose::Event ev, const void* data) {
    using Mongoose::Event;
    if (ev == Event::httpMessage) {
        const auto& request = *static_cast<const Mongoose::HttpMessage*>(data);
        const std::string* upgrade = request.header("Upgrade");
        if (upgrade != nullptr && Mongoose::ncasecmp(*upgrade, "websocket", 10) == 0) {
            gExpected.replies.emplace_back();
            c.wsUpgrade(request);
            return;
        }
        std::string body = request.method + " " + request.uri + "?" + request.query + " " +
                           std::to_string(request.headers.size()) + " " + std::to_string(request.body.size());
        gExpected.replies.push_back(body);
        Mongoose::httpReply(c, 200, "Content-Type: text/plain\r\n", body);
        if (request.uri == "/close") c.markClosing();
    } else if (ev == Event::wsOpen) {
        gExpected.upgraded = true;
    } else if (ev == Event::wsMessage) {
        const auto& message = *static_cast<const Mongoose::WsMessage*>(data);
        gExpected.echoes.push_back(message.data);
        c.wsSend(message.data, message.opcode == Mongoose::WsOp::binary ? Mongoose::WsOp::binary : Mongoose::WsOp::text);
        if (message.data == "close") c.markClosing();
    }
}

int connectClient() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(gPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    check(result == 0 || errno == EINPROGRESS);
    return fd;
}

// Takes what the server has sent so far; true once it has closed its side.
bool drain(int fd, std::string& received) {
    char chunk[16384];
    for (;;) {
        const long n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return true;
        // A reset (the server closed with input unread) ends the stream as well.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// Runs the manager until `done`, for at most a few seconds: a connection that outlives that has
// been left behind.
template <typename Done>
void pollUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        check(std::chrono::steady_clock::now() < deadline);
        gManager->poll(1);
    }
}

void sendAll(int fd, std::string_view bytes, std::string& received) {
    while (!bytes.empty()) {
        const long n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            gManager->poll(1);
            drain(fd, received);
            continue;
        }
        return;  // the server closed the connection: the rest is not wanted
    }
}

void checkFrames(std::string_view bytes, std::size_t& echoed) {
    while (!bytes.empty()) {
        Mongoose::WsFrame::Header header;
        check(Mongoose::WsFrame::parseHeader(bytes, header) == Mongoose::WsFrame::Parse::ok);
        check(!header.masked && header.fin);
        check(bytes.size() - header.headerSize >= header.length);
        const std::string_view payload = bytes.substr(header.headerSize, header.length);
        if (header.opcode == Mongoose::WsOp::text || header.opcode == Mongoose::WsOp::binary) {
            check(echoed < gExpected.echoes.size() && payload == gExpected.echoes[echoed]);
            ++echoed;
        }
        bytes.remove_prefix(header.headerSize + header.length);
    }
}

void checkReceived(std::string received) {
    gReceived = received;
    std::size_t answered = 0;
    bool refused = false;
    while (!received.empty()) {
        check(!refused);
        if (received.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) {
            received.erase(0, 25);
            continue;
        }
        if (received.rfind("HTTP/1.1 101 ", 0) == 0) {
            const std::size_t end = received.find("\r\n\r\n");
            check(end != std::string::npos && gExpected.upgraded);
            check(answered < gExpected.replies.size() && gExpected.replies[answered].empty());
            std::size_t echoed = 0;
            // A frame the session refuses ends the connection at once, and with it the echoes
            // still queued: what arrives is the start of what was echoed.
            checkFrames(std::string_view(received).substr(end + 4), echoed);
            return;
        }
        const auto reply = qvtest::takeReply(received);
        check(reply.has_value());
        if (answered < gExpected.replies.size()) {
            const std::string& wanted = gExpected.replies[answered++];
            // An upgrade without a key is answered 426, one with a key but an incomplete handshake
            // 400, and the connection stays HTTP.
            check(wanted.empty() ? reply->status == 426 || reply->status == 400
                                 : reply->status == 200 && reply->body == wanted);
        } else {
            check(reply->status >= 400);
            refused = true;
        }
    }
    check(answered == gExpected.replies.size() || gExpected.upgraded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Mongoose::Limits limits;
    limits.maxBody = 4096;
    gManager = new Mongoose::Manager(limits);
    gPort = gManager->listen("http://127.0.0.1:0", handle);
    check(gPort != 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    gExpected = Expected{};
    const int fd = connectClient();
    pollUntil([] { return gManager->connectionCount() == 1; });

    // Pieces of 1 to 64 bytes from a small generator seeded with the first byte; 0 sends all at once.
    std::uint32_t state = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string received;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t piece = bytes.size() - sent;
        if (state != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 64);
        }
        sendAll(fd, bytes.substr(sent, piece), received);
        sent += piece;
        gManager->poll(0);
        gManager->poll(0);
        drain(fd, received);
    }
    ::shutdown(fd, SHUT_WR);
    bool ended = false;
    pollUntil([&] {
        ended = ended || drain(fd, received);
        return ended && gManager->connectionCount() == 0;
    });
    // Reset rather than closed: a closed connection would wait out TIME_WAIT on its port, and the
    // run would run out of ports.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    checkReceived(std::move(received));
    return 0;
}
