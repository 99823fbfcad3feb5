#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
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

class BodyBudget;

// An HTTP connection, plain (Stream = tcp::socket) or TLS, that turns into a WebSocket on
// upgrade: parses requests one at a time (the next is read only once the previous one has been
// answered, so replies leave in request order), queues output behind the write in progress, and
// bounds by one deadline at a time the handshake and each header, each body, the wait for a
// reply, the idleness after one, and the flush of a close. Its pending operations hold it alive;
// once its socket is closed every late completion is a no-op.
template <typename Stream>
class HttpConnection final : public ManagedConnection {
    static constexpr bool kTls = !std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

public:
    HttpConnection(ConnectionSet& owner, BodyBudget& bodies, std::shared_ptr<EventHandler> handler,
                   std::shared_ptr<const Limits> limits, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<boost::asio::ssl::context> tls);

    void start() override;
    void closeSocket() override;
    void beginDrain() override;
    void send(std::string_view bytes) override;
    void sendFile(std::string_view head, boost::beast::file file, std::uint64_t size) override;
    void wsUpgrade(const HttpMessage& request, std::string_view extraHeaders) override;
    void wsSend(std::string_view payload, int opcode) override;
    void budgetFreed() override;
    bool evictable() const override;

private:
    enum class Phase {
        idle,           // between requests (or before the first): nothing of a request has come
        header,         // a request's header is arriving
        waitingBudget,  // the header is complete; the body waits for room among bodies in flight
        body,           // the body is arriving
        awaitingReply,  // the request was handed on; its reply has not been sent yet
        websocket,      // upgraded: frames from now on
    };
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    static Stream makeStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
    static HttpMessage toMessage(Request request);

    std::shared_ptr<HttpConnection> self();
    boost::asio::ip::tcp::socket& lowest();
    void armTimer(std::chrono::milliseconds after);
    void waitUntil(std::chrono::steady_clock::time_point due);
    void disarmTimer();
    void linger();
    // False, having dropped everything queued and marked the connection for closing, when the
    // client lets more than the bound pile up.
    bool admit(std::uint64_t size);
    void queueBytes(std::string_view bytes);
    // Queues bytes that are no reply to the request in progress (100 Continue, a 101, frames).
    void queue(std::string_view bytes);
    // Fills `inflight` from the queue: the bytes up to the next file, or one chunk of that file.
    // False when the file could not be read to its end.
    bool fill();
    void flush();
    // Reads unless the connection waits for a reply or for room for its body: a client that
    // pipelines, or sends a body that must wait, is held back by TCP rather than by memory.
    void read();
    std::string_view inputView() const;
    void onBytes();
    // Parses what the input holds of the current request; false when it must wait.
    bool parseRequest();
    // The header is complete and a body follows: take room for it, or wait for some.
    bool startBody();
    // Takes room for what a body without a declared length has grown by; false when the
    // budget is exhausted and the connection must wait.
    bool chargeGrowth();
    void releaseBody();
    void dispatch();
    // The reply to the request in progress has been queued: close if the client asked for it,
    // else go on with what it sent since.
    void replied();
    // Answers a request that cannot be parsed and closes after the answer.
    void refuse(int status);
    // Handles one frame; false when the buffer holds no complete frame or the connection ended.
    bool onWebsocketBytes();

    BodyBudget& bodies;
    std::shared_ptr<const Limits> limits;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    Stream stream;
    boost::asio::steady_timer timer;
    std::uint64_t timerGeneration = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // none while disarmed
    bool timerWaiting = false;
    std::chrono::steady_clock::time_point timerEnds;  // of the wait in progress
    boost::beast::flat_buffer input;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    Phase phase = Phase::idle;
    bool firstRequest = true;
    bool ready = false;       // TLS handshake done (at once for plain connections)
    bool discard = false;     // output overflowed: close without flushing
    bool reading = false;     // a read is in progress
    bool processing = false;  // inside onBytes: a reply sent from a handler must not re-enter it
    bool closeAfterReply = false;
    bool closeSent = false;   // a WebSocket close frame went out
    std::optional<std::uint64_t> declaredBody;  // the Content-Length of the body in progress
    std::size_t bodyCharge = 0;                 // what it holds of the budget
    bool writing = false;
    bool flushPosted = false;  // data frames wait for a flush posted behind their handler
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
