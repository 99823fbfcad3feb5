#include "web/mongoose/HttpConnection.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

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
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
}  // namespace

template <typename Stream>
HttpConnection<Stream>::HttpConnection(ConnectionSet& owner, std::shared_ptr<EventHandler> handler,
                                       std::shared_ptr<const Limits> limits, tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls)
    : ManagedConnection(owner, std::move(handler)),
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
    armTimer();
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
    armTimer();
    if (!writing && pending.empty()) {
        linger();
    }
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

template <typename Stream>
void HttpConnection<Stream>::send(std::string_view bytes)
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
    send(WebsocketSession::upgradeReply(*key, extraHeaders));
    websocket_ = true;
    disarmTimer();
    fire(Event::wsOpen, &request);
}

template <typename Stream>
void HttpConnection<Stream>::wsSend(std::string_view payload, int opcode)
{
    send(WsFrame::serverFrame(payload, opcode));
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

// One deadline at a time: the handshake and first header, a later header, or the flush of a
// close. A completion of an earlier arming is told apart by its generation.
template <typename Stream>
void HttpConnection<Stream>::armTimer()
{
    const auto generation = ++timerGeneration;
    timer.expires_after(limits->headerTimeout);
    timer.async_wait([self = self(), generation](const boost::system::error_code& ec) {
        if (ec || self->socketClosed || generation != self->timerGeneration) {
            return;
        }
        self->owner.close(*self);
    });
}

template <typename Stream>
void HttpConnection<Stream>::disarmTimer()
{
    ++timerGeneration;
    timer.cancel();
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
    stream.async_read_some(input.prepare(kReadChunk), [self = self()](const boost::system::error_code& ec, std::size_t n) {
        if (self->socketClosed) {
            return;
        }
        if (ec) {
            self->owner.close(*self);
            return;
        }
        self->input.commit(n);
        if (self->closed || self->draining || self->broken) {
            self->input.consume(self->input.size());
        } else {
            self->onBytes();
        }
        if (!self->socketClosed) {
            self->read();
        }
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
    while (!closed && !draining && !broken && input.size() > 0) {
        if (websocket_) {
            if (!onWebsocketBytes()) {
                return;
            }
            continue;
        }
        if (!parser) {
            parser.emplace();
            parser->header_limit(kHeaderLimit);
            parser->body_limit(limits->maxBody);
            parser->eager(true);
            if (!firstRequest) {
                armTimer();
            }
            firstRequest = false;
            headerSeen = false;
        }
        beast::error_code ec;
        const std::size_t used = parser->put(input.data(), ec);
        input.consume(used);
        if (ec == http::error::need_more) {
            return;
        }
        if (ec) {
            broken = true;
            if (ec == http::error::body_limit) {
                if (limits->onLimit) {
                    limits->onLimit(*this, Limit::body);
                } else {
                    httpReply(*this, 400, "", "");
                }
            }
            closing_ = true;
            return;
        }
        if (parser->is_header_done() && !headerSeen) {
            headerSeen = true;
            disarmTimer();
            // A client that waits for leave to send its body (curl does for large uploads) gets
            // it at once rather than after its own time-out.
            const auto expect = parser->get()[http::field::expect];
            if (!parser->is_done() && beast::iequals(expect, "100-continue")) {
                send("HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        if (parser->is_done()) {
            HttpMessage message = toMessage(parser->release());
            parser.reset();
            fire(Event::httpMessage, &message);
        }
    }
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
    if (step == WebsocketSession::Step::failed) {
        owner.close(*this);
        return false;
    }
    input.consume(used);
    return true;
}

template class HttpConnection<tcp::socket>;
template class HttpConnection<asio::ssl::stream<tcp::socket>>;

}  // namespace Mongoose
