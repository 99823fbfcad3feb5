#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "web/mongoose/ManagedConnection.h"
#include "web/mongoose/WebsocketSession.h"

namespace Mongoose {

// An HTTP connection, plain (Stream = tcp::socket) or TLS, that turns into a WebSocket on
// upgrade: parses requests, queues output behind the write in progress, bounds the handshake,
// each header and the flush of a close by one deadline. Its pending operations hold it alive;
// once its socket is closed every late completion is a no-op.
template <typename Stream>
class HttpConnection final : public ManagedConnection {
    static constexpr bool kTls = !std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

public:
    HttpConnection(ConnectionSet& owner, std::shared_ptr<EventHandler> handler, std::shared_ptr<const Limits> limits,
                   boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);

    void start() override;
    void closeSocket() override;
    void beginDrain() override;
    void send(std::string_view bytes) override;
    void sendFile(std::string_view head, boost::beast::file file, std::uint64_t size) override;
    void wsUpgrade(const HttpMessage& request, std::string_view extraHeaders) override;
    void wsSend(std::string_view payload, int opcode) override;

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    static Stream makeStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
    static HttpMessage toMessage(Request request);

    std::shared_ptr<HttpConnection> self();
    boost::asio::ip::tcp::socket& lowest();
    void armTimer();
    void disarmTimer();
    void linger();
    // False, having dropped everything queued and marked the connection for closing, when the
    // client lets more than the bound pile up.
    bool admit(std::uint64_t size);
    void queueBytes(std::string_view bytes);
    // Fills `inflight` from the queue: the bytes up to the next file, or one chunk of that file.
    // False when the file could not be read to its end.
    bool fill();
    void flush();
    void read();
    std::string_view inputView() const;
    void onBytes();
    // Handles one frame; false when the buffer holds no complete frame or the connection ended.
    bool onWebsocketBytes();

    std::shared_ptr<const Limits> limits;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    Stream stream;
    boost::asio::steady_timer timer;
    std::uint64_t timerGeneration = 0;
    boost::beast::flat_buffer input;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    bool firstRequest = true;
    bool headerSeen = false;
    bool ready = false;    // TLS handshake done (at once for plain connections)
    bool broken = false;   // a request could not be parsed: further input is ignored
    bool discard = false;  // output overflowed: close without flushing
    bool writing = false;
    // Output queued behind the write in progress, in order: bytes, or what is left of a file.
    struct Queued {
        std::string bytes;
        std::optional<boost::beast::file> file;
        std::uint64_t fileLeft = 0;
    };
    std::deque<Queued> pending;
    std::uint64_t pendingSize = 0;  // bytes in `pending`, files counted by what is left of them
    std::string inflight;           // the write in progress
    WebsocketSession websocket;
};

extern template class HttpConnection<boost::asio::ip::tcp::socket>;
extern template class HttpConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace Mongoose
