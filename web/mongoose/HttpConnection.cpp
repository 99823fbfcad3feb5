#include "web/mongoose/HttpConnection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

#include "web/mongoose/BodyBudget.h"
#include "web/mongoose/ConnectionSet.h"
#include "web/mongoose/WsFrame.h"

namespace Mongoose {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// What of a file is read at a time: large enough that a download costs few reads and writes,
// small enough that many at once stay cheap.
constexpr std::size_t kFileChunk = 64 * 1024;
// The output buffer a connection keeps between writes: room for a file chunk behind its header.
constexpr std::size_t kKeptBuffer = 2 * kFileChunk;
// The request line and header fields together; also the longest chunk-size line (extensions
// included) and trailer part, which the parser itself does not bound.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
}  // namespace

template <typename Stream>
HttpConnection<Stream>::HttpConnection(ConnectionSet& owner, BodyBudget& bodies, std::shared_ptr<EventHandler> handler,
                                       std::shared_ptr<const Limits> limits, tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls)
    : ManagedConnection(owner, std::move(handler)),
      bodies(bodies),
      limits(std::move(limits)),
      tlsContext(std::move(tls)),
      stream(makeStream(std::move(socket), tlsContext.get())),
      timer(stream.get_executor()),
      websocket(this->limits->maxBody)
{
}

template <typename Stream>
void HttpConnection<Stream>::start()
{
    armTimer(limits->headerTimeout);
    if constexpr (kTls) {
        stream.async_handshake(asio::ssl::stream_base::server, [self = self()](const boost::system::error_code& ec) {
            if (self->socketClosed) {
                return;
            }
            if (ec) {
                self->owner.close(*self);
                return;
            }
            self->ready = true;
            self->flush();
            self->read();
        });
    } else {
        ready = true;
        flush();
        read();
    }
}

template <typename Stream>
void HttpConnection<Stream>::closeSocket()
{
    boost::system::error_code ignored;
    lowest().close(ignored);
    timer.cancel();
    releaseBody();
}

template <typename Stream>
void HttpConnection<Stream>::beginDrain()
{
    draining = true;
    if (discard) {
        owner.close(*this);
        return;
    }
    // Bounds the flush and the lingering close together.
    armTimer(limits->headerTimeout);
    if (!writing && pending.empty()) {
        linger();
    }
    // Read on (and discard) while lingering, even where a request had paused the reading.
    read();
}

template <typename Stream>
bool HttpConnection<Stream>::admit(std::uint64_t size)
{
    if (closed || discard) {
        return false;
    }
    // A file counts by its size although it stays on disk: the bound is on what the client has
    // asked for and not taken, and each queued file holds a descriptor besides.
    if (pendingSize > 0 && pendingSize + size > limits->maxUnsentOutput) {
        // The client does not read what it is sent: drop it rather than grow without bound.
        discard = true;
        pending.clear();
        pendingSize = 0;
        closing_ = true;
        return false;
    }
    return true;
}

template <typename Stream>
void HttpConnection<Stream>::queueBytes(std::string_view bytes)
{
    if (pending.empty() || pending.back().file) {
        pending.emplace_back();
    }
    pending.back().bytes.append(bytes);
    pendingSize += bytes.size();
}

// The application's send: on an HTTP connection each call is one whole reply.
template <typename Stream>
void HttpConnection<Stream>::send(std::string_view bytes)
{
    queue(bytes);
    replied();
}

template <typename Stream>
void HttpConnection<Stream>::queue(std::string_view bytes)
{
    if (!admit(bytes.size())) {
        return;
    }
    queueBytes(bytes);
    flush();
}

template <typename Stream>
void HttpConnection<Stream>::sendFile(std::string_view head, beast::file file, std::uint64_t size)
{
    if (!admit(head.size() + size)) {
        return;
    }
    queueBytes(head);
    if (size > 0) {
        Queued queued;
        queued.file.emplace(std::move(file));
        queued.fileLeft = size;
        pending.push_back(std::move(queued));
        pendingSize += size;
    }
    flush();
    replied();
}

template <typename Stream>
void HttpConnection<Stream>::wsUpgrade(const HttpMessage& request, std::string_view extraHeaders)
{
    const std::string* key = nullptr;
    for (const auto& h : request.headers) {
        if (beast::iequals(h.name, "Sec-WebSocket-Key")) {
            key = &h.value;
            break;
        }
    }
    if (key == nullptr) {
        httpReply(*this, 426, "", "WS upgrade expected\n");
        return;
    }
    switch (WebsocketSession::checkHandshake(request, *key)) {
    case WebsocketSession::HandshakeFault::version:
        httpReply(*this, 400, "Sec-WebSocket-Version: 13\r\n", "WS version 13 expected\n");
        return;
    case WebsocketSession::HandshakeFault::request:
        httpReply(*this, 400, "", "WS handshake invalid\n");
        return;
    case WebsocketSession::HandshakeFault::none:
        break;
    }
    queue(WebsocketSession::upgradeReply(*key, extraHeaders));
    websocket_ = true;
    phase = Phase::websocket;
    disarmTimer();
    fire(Event::wsOpen, &request);
}

template <typename Stream>
void HttpConnection<Stream>::wsSend(std::string_view payload, int opcode)
{
    // Nothing follows a close frame (RFC 6455, 5.5.1).
    if (closeSent) {
        return;
    }
    closeSent = opcode == WsOp::close;
    // The payload goes straight into the queue behind its header: a large message is copied once.
    const std::string header = WsFrame::serverHeader(payload.size(), opcode);
    if (!admit(header.size() + payload.size())) {
        return;
    }
    queueBytes(header);
    queueBytes(payload);
    if (opcode != WsOp::text && opcode != WsOp::binary) {
        flush();
        return;
    }
    // Messages sent one after the other by the same handler (the updates of a live session, say)
    // leave together in one write once it returns, rather than the first alone and the rest
    // after it.
    if (!flushPosted) {
        flushPosted = true;
        asio::post(stream.get_executor(), [self = self()] {
            self->flushPosted = false;
            self->flush();
        });
    }
}

template <typename Stream>
void HttpConnection<Stream>::budgetFreed()
{
    if (socketClosed || closed || phase != Phase::waitingBudget) {
        return;
    }
    if (startBody()) {
        onBytes();
        read();
    }
}

template <typename Stream>
bool HttpConnection<Stream>::evictable() const
{
    return !closed && !draining && (phase == Phase::idle || phase == Phase::header);
}

template <typename Stream>
Stream HttpConnection<Stream>::makeStream(tcp::socket socket, asio::ssl::context* tls)
{
    if constexpr (kTls) {
        return Stream(std::move(socket), *tls);
    } else {
        (void)tls;
        return socket;
    }
}

template <typename Stream>
std::shared_ptr<HttpConnection<Stream>> HttpConnection<Stream>::self()
{
    return std::static_pointer_cast<HttpConnection>(shared_from_this());
}

template <typename Stream>
tcp::socket& HttpConnection<Stream>::lowest()
{
    if constexpr (kTls) {
        return stream.next_layer();
    } else {
        return stream;
    }
}

// One deadline at a time: the handshake and first header, a later header, a body, the reply,
// the idleness after it, or the flush of a close. Most arms move the deadline later (each request
// does, several times), and those leave the wait in progress alone: when it ends before the
// deadline it waits on for the rest, so a busy keep-alive connection cancels and restarts no
// timer per request. Only a deadline earlier than the wait's end restarts the wait; a completion
// of a wait restarted since is told apart by its generation.
template <typename Stream>
void HttpConnection<Stream>::armTimer(std::chrono::milliseconds after)
{
    const auto due = std::chrono::steady_clock::now() + after;
    deadline = due;
    if (!timerWaiting || timerEnds > due) {
        waitUntil(due);
    }
}

template <typename Stream>
void HttpConnection<Stream>::waitUntil(std::chrono::steady_clock::time_point due)
{
    const auto generation = ++timerGeneration;
    timerWaiting = true;
    timerEnds = due;
    timer.expires_at(due);
    timer.async_wait([self = self(), generation](const boost::system::error_code& ec) {
        if (generation != self->timerGeneration) {
            return;
        }
        self->timerWaiting = false;
        if (ec || self->socketClosed || !self->deadline) {
            return;
        }
        if (std::chrono::steady_clock::now() < *self->deadline) {
            self->waitUntil(*self->deadline);
            return;
        }
        self->owner.close(*self);
    });
}

// The wait in progress runs out and finds no deadline; closing the socket cancels it.
template <typename Stream>
void HttpConnection<Stream>::disarmTimer()
{
    deadline.reset();
}

// Everything is sent: half-close, and read on until the client closes too (or the timer fires),
// so that a request still on its way does not turn the close into a reset that could take the
// reply with it.
template <typename Stream>
void HttpConnection<Stream>::linger()
{
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Stream>
bool HttpConnection<Stream>::fill()
{
    inflight.clear();
    while (!pending.empty()) {
        Queued& front = pending.front();
        if (!front.file) {
            pendingSize -= front.bytes.size();
            if (inflight.empty()) {
                inflight.swap(front.bytes);
            } else {
                inflight.append(front.bytes);
            }
            pending.pop_front();
            continue;
        }
        // One chunk of the file, behind the bytes before it, then the write: what a download
        // holds in memory stays bounded whatever the file's size.
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(front.fileLeft, kFileChunk));
        const std::size_t base = inflight.size();
        inflight.resize(base + chunk);
        std::size_t got = 0;
        beast::error_code ec;
        while (got < chunk && !ec) {
            const std::size_t n = front.file->read(inflight.data() + base + got, chunk - got, ec);
            if (n == 0 && !ec) {
                break;  // the file is shorter than when it was opened
            }
            got += n;
        }
        if (got < chunk) {
            return false;
        }
        front.fileLeft -= got;
        pendingSize -= got;
        if (front.fileLeft == 0) {
            pending.pop_front();
        }
        return true;
    }
    return true;
}

template <typename Stream>
void HttpConnection<Stream>::flush()
{
    if (socketClosed || writing || !ready || pending.empty()) {
        return;
    }
    if (!fill()) {
        // The reply announced more than the file now holds: the client can only be told by the
        // end of the connection.
        discard = true;
        pending.clear();
        pendingSize = 0;
        closing_ = true;
        if (draining) {
            owner.close(*this);
        }
        return;
    }
    writing = true;
    asio::async_write(stream, asio::buffer(inflight), [self = self()](const boost::system::error_code& ec, std::size_t) {
        self->writing = false;
        if (self->socketClosed) {
            return;
        }
        if (ec) {
            self->owner.close(*self);
            return;
        }
        // A buffer that once held a large message is not kept for the life of the connection: a
        // thousand quiet sessions would each hold the largest message they were ever sent.
        if (self->inflight.capacity() > kKeptBuffer) {
            std::string().swap(self->inflight);
        }
        // A reply that the client is still taking (a large file, say) is no idleness: the idle
        // time counts from the last of it the client took.
        if (self->phase == Phase::idle && !self->draining && !self->firstRequest) {
            self->armTimer(self->limits->idleTimeout);
        }
        if (!self->pending.empty()) {
            self->flush();
        } else if (self->draining) {
            self->linger();
        }
    });
}

template <typename Stream>
void HttpConnection<Stream>::read()
{
    if (socketClosed || reading || !ready) {
        return;
    }
    if (!draining && (phase == Phase::awaitingReply || phase == Phase::waitingBudget)) {
        return;
    }
    reading = true;
    stream.async_read_some(input.prepare(kReadChunk), [self = self()](const boost::system::error_code& ec, std::size_t n) {
        self->reading = false;
        if (self->socketClosed) {
            return;
        }
        if (ec) {
            self->owner.close(*self);
            return;
        }
        self->input.commit(n);
        if (self->closed || self->draining) {
            self->input.consume(self->input.size());
        } else {
            self->onBytes();
        }
        self->read();
    });
}

template <typename Stream>
std::string_view HttpConnection<Stream>::inputView() const
{
    return std::string_view(static_cast<const char*>(input.data().data()), input.size());
}

template <typename Stream>
void HttpConnection<Stream>::onBytes()
{
    if (processing) {
        return;
    }
    processing = true;
    while (!closed && !draining && !closing_ && input.size() > 0) {
        if (websocket_) {
            if (!onWebsocketBytes()) {
                break;
            }
            continue;
        }
        if (phase == Phase::awaitingReply || phase == Phase::waitingBudget || !parseRequest()) {
            break;
        }
    }
    processing = false;
}

template <typename Stream>
bool HttpConnection<Stream>::parseRequest()
{
    if (!parser) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(limits->maxBody);
        // The header alone first, so that the body's room is taken before any of it is held.
        parser->eager(false);
        if (!firstRequest) {
            armTimer(limits->headerTimeout);
        }
        firstRequest = false;
        phase = Phase::header;
    }
    beast::error_code ec;
    const std::size_t used = parser->put(input.data(), ec);
    input.consume(used);
    if (ec == http::error::need_more) {
        if (input.size() > kHeaderLimit) {
            // A chunk-size line or a trailer without end.
            refuse(400);
            return false;
        }
        if (phase == Phase::body) {
            chargeGrowth();
        }
        return false;
    }
    if (ec) {
        if (ec == http::error::body_limit && limits->onLimit) {
            // The application's answer, then the close.
            limits->onLimit(*this, Limit::body);
            markClosing();
        } else {
            refuse(ec == http::error::header_limit ? 431 : 400);
        }
        return false;
    }
    if (phase == Phase::header && parser->is_header_done()) {
        closeAfterReply = !parser->get().keep_alive();
        if (!parser->is_done()) {
            if (const auto length = parser->content_length()) {
                declaredBody = *length;
            }
            armTimer(limits->bodyTimeout);
            return startBody();
        }
    }
    if (parser->is_done()) {
        dispatch();
        return true;
    }
    if (phase == Phase::body && !chargeGrowth()) {
        return false;
    }
    // Nothing taken and nothing finished: the rest has yet to arrive.
    return used != 0;
}

template <typename Stream>
bool HttpConnection<Stream>::startBody()
{
    if (declaredBody) {
        if (bodyCharge == 0 && *declaredBody > 0) {
            if (!bodies.reserve(static_cast<std::size_t>(*declaredBody))) {
                phase = Phase::waitingBudget;
                bodies.wait(shared_from_this());
                return false;
            }
            bodyCharge = static_cast<std::size_t>(*declaredBody);
        }
    } else if (bodies.exhausted()) {
        phase = Phase::waitingBudget;
        bodies.wait(shared_from_this());
        return false;
    }
    phase = Phase::body;
    parser->eager(true);
    // A client that waits for leave to send its body (curl does for large uploads) gets it at
    // once rather than after its own time-out.
    if (beast::iequals(parser->get()[http::field::expect], "100-continue")) {
        queue("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

template <typename Stream>
bool HttpConnection<Stream>::chargeGrowth()
{
    if (declaredBody) {
        return true;
    }
    const std::size_t size = parser->get().body().size();
    if (size > bodyCharge) {
        bodies.charge(size - bodyCharge);
        bodyCharge = size;
    }
    if (bodies.exhausted()) {
        phase = Phase::waitingBudget;
        bodies.wait(shared_from_this());
        return false;
    }
    return true;
}

template <typename Stream>
void HttpConnection<Stream>::releaseBody()
{
    if (bodyCharge != 0) {
        const std::size_t charge = bodyCharge;
        bodyCharge = 0;
        bodies.release(charge);
    }
    declaredBody.reset();
}

template <typename Stream>
void HttpConnection<Stream>::dispatch()
{
    HttpMessage message = toMessage(parser->release());
    parser.reset();
    phase = Phase::awaitingReply;
    armTimer(limits->replyTimeout);
    fire(Event::httpMessage, &message);
    // The body has been read into the request by now, or dropped with it.
    releaseBody();
}

template <typename Stream>
void HttpConnection<Stream>::replied()
{
    if (phase != Phase::awaitingReply || websocket_) {
        return;
    }
    if (closeAfterReply) {
        markClosing();
        return;
    }
    phase = Phase::idle;
    armTimer(limits->idleTimeout);
    if (!processing) {
        // Answered from outside a read (a reply of the service thread): what the client sent in
        // the meantime is taken up from a handler of its own. Having sent nothing more (a client
        // that waits for each reply), it is read from again at once: no request handler can run
        // inside this call.
        if (input.size() == 0) {
            read();
            return;
        }
        asio::post(stream.get_executor(), [self = self()] {
            if (!self->socketClosed) {
                self->onBytes();
                self->read();
            }
        });
    }
}

template <typename Stream>
void HttpConnection<Stream>::refuse(int status)
{
    httpReply(*this, status, "", "");
    markClosing();
}

template <typename Stream>
HttpMessage HttpConnection<Stream>::toMessage(Request request)
{
    HttpMessage message;
    message.method = std::string(request.method_string());
    const std::string_view target = request.target();
    const auto question = target.find('?');
    message.uri = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        message.query = std::string(target.substr(question + 1));
    }
    for (const auto& field : request) {
        message.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    message.body = std::move(request.body());
    return message;
}

template <typename Stream>
bool HttpConnection<Stream>::onWebsocketBytes()
{
    std::size_t used = 0;
    const auto step = websocket.onFrame(inputView(), *this, used);
    if (step == WebsocketSession::Step::incomplete) {
        return false;
    }
    if (step == WebsocketSession::Step::closed) {
        // The close frame is the last thing read or answered.
        input.consume(input.size());
        return false;
    }
    input.consume(used);
    return true;
}

template class HttpConnection<tcp::socket>;
template class HttpConnection<asio::ssl::stream<tcp::socket>>;

}  // namespace Mongoose
