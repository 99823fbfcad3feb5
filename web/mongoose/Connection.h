#pragma once

#include <boost/beast/core/file.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ConnectionId.h"

// The embedded web library as the web-server thread and its router see it: connections, parsed
// requests and the library's HTTP helpers. The event manager (web/mongoose/Manager.h) owns the
// real connections; tests hand the router connections of their own.
namespace Mongoose {

// What happened on a connection; passed to the connection's handler with the event data.
enum class Event : int {
    accept,       // a connection was accepted (TLS not yet started)
    httpMessage,  // a complete HTTP request arrived; data: const HttpMessage*
    wsOpen,       // the WebSocket upgrade reply was sent
    wsMessage,    // a WebSocket data frame arrived; data: const WsMessage*
    wsControl,    // a WebSocket control frame arrived; data: const WsMessage*
    read,         // bytes arrived on a raw (non-HTTP) connection such as the wake-up pipe
    close,        // the connection is going away; fired exactly once per connection
};

// WebSocket frame opcodes.
namespace WsOp {
constexpr int continuation = 0;
constexpr int text = 1;
constexpr int binary = 2;
constexpr int close = 8;
constexpr int ping = 9;
constexpr int pong = 10;
}  // namespace WsOp

struct HttpHeader {
    std::string name;
    std::string value;
};

// One complete HTTP request.
struct HttpMessage {
    std::string method;  // as sent: "GET", "get", ...
    std::string uri;     // the path, without the query string
    std::string query;   // what followed '?', without it; empty when there was none
    std::vector<HttpHeader> headers;
    std::string body;

    // The value of the first header of this name, letter case ignored; null when there is none.
    const std::string* header(std::string_view name) const;
};

// One WebSocket frame that arrived.
struct WsMessage {
    int opcode = 0;
    std::string data;
};

// One connection of the event manager.
class Connection {
public:
    explicit Connection(Common::ConnectionId id) : id_(id) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual ~Connection() = default;

    // Unique among every connection of the process, never reused.
    Common::ConnectionId id() const { return id_; }

    // Two bytes kept for the application; zero on every new connection.
    std::array<std::uint8_t, 2> data{};

    bool isWebsocket() const { return websocket_; }
    // The local address the connection arrived on ("127.0.0.2", "::1"; IPv4 for an IPv4 peer of
    // an IPv6 listener); empty when it is not known.
    const std::string& localAddress() const { return localAddress_; }
    bool isClosing() const { return closing_; }

    // The manager closes the connection at the end of the current poll, without a WebSocket close
    // frame; whatever was queued for sending by then is still sent.
    virtual void markClosing() { closing_ = true; }

    // Queues raw bytes for sending. On an HTTP connection each call is one whole reply to the
    // request in progress: the connection reads its next request only after it.
    virtual void send(std::string_view bytes) = 0;

    // Queues `head`, then the next `size` bytes of `file`, which are read in bounded chunks as the
    // connection drains rather than held in memory. Should the file end early or fail to read,
    // the connection is closed after what was read.
    virtual void sendFile(std::string_view head, boost::beast::file file, std::uint64_t size) = 0;

    // Answers the upgrade request with 101 and makes the connection a WebSocket; a request without
    // "Sec-WebSocket-Key" is answered 426 "WS upgrade expected\n" and the connection stays HTTP.
    virtual void wsUpgrade(const HttpMessage& request, std::string_view extraHeaders = {}) = 0;

    // Sends one unmasked, unfragmented WebSocket frame.
    virtual void wsSend(std::string_view payload, int opcode) = 0;

protected:
    bool websocket_ = false;
    bool closing_ = false;
    std::string localAddress_;

private:
    Common::ConnectionId id_;
};

// The head of an HTTP/1.1 reply: the status line with its reason phrase, `extraHeaders` as given
// (each line ending in CR LF), Content-Length and the blank line. No other header.
std::string httpHead(int status, std::string_view extraHeaders, std::uint64_t contentLength);

// The head and the body as one reply.
void httpReply(Connection& c, int status, std::string_view extraHeaders, std::string_view body);

// True when the request's method is `verb`: the same length, equal in any letter case.
bool isMethod(const HttpMessage& hm, std::string_view verb);

// The library's URI glob: true when `pattern` matches the whole of `str`. A '*' stands for any run
// of characters without '/', the empty run included; every other character stands for itself,
// letter case included. `caps`, when given, receives what each '*' stood for, in order.
bool match(std::string_view str, std::string_view pattern, std::vector<std::string_view>* caps = nullptr);

// Compares the first n characters of a and b ignoring letter case, as strncasecmp; a string shorter
// than n compares as if padded with NUL.
int ncasecmp(std::string_view a, std::string_view b, std::size_t n);

// Options of the static directory server; only the root is ever set.
struct HttpServeOpts {
    std::string rootDir;
};

// Answers a GET or HEAD from the files below opts.rootDir: percent-decoded path, index.html for a
// folder, content type from the extension, 404 for a missing file, no listing, and never a file
// outside the root.
void httpServeDir(Connection& c, const HttpMessage& request, const HttpServeOpts& opts);

}  // namespace Mongoose
