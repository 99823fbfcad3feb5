#include "web/mongoose/Manager.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <vector>

#include "model/ApiResult.h"
#include "web/mongoose/WsFrame.h"

namespace Mongoose {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Common::ConnectionId nextConnectionId()
{
    static std::atomic<Common::ConnectionId> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr int kMaxHandlersPerPoll = 4096;
constexpr std::chrono::microseconds kSpinBeforeWait{50};

// What every connection of the manager offers the manager beyond the application's view.
class ManagedConnection : public Connection, public std::enable_shared_from_this<ManagedConnection> {
public:
    ManagedConnection(Manager::Impl& manager, std::shared_ptr<EventHandler> handler)
        : Connection(nextConnectionId()), manager(manager), handler(std::move(handler)) {}

    // Begins reading (and for TLS, the handshake); called after the accept event.
    virtual void start() = 0;
    virtual void closeSocket() = 0;
    // Called once the connection has been retired: flushes what was queued, then closes.
    virtual void beginDrain() = 0;

    void fire(Event ev, const void* data) { (*handler)(*this, ev, data); }

    Manager::Impl& manager;
    std::shared_ptr<EventHandler> handler;
    bool closed = false;        // the close event has fired: the application is done with it
    bool socketClosed = false;  // every later completion is a no-op
    bool draining = false;
};

}  // namespace

struct Manager::Impl {
    struct Listener {
        tcp::acceptor acceptor;
        std::shared_ptr<asio::ssl::context> tls;
        std::shared_ptr<EventHandler> handler;
        asio::steady_timer retry;
        bool closed = false;

        explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    };

    struct Timer {
        asio::steady_timer timer;
        std::chrono::milliseconds period;
        bool repeat;
        std::function<void()> fn;
        bool cancelled = false;

        Timer(asio::io_context& ioc, std::chrono::milliseconds p, bool r, std::function<void()> f)
            : timer(ioc), period(p), repeat(r), fn(std::move(f)) {}
    };

    explicit Impl(Limits limits) : limits(limits) {}

    void accept(Listener& listener);
    void onAccepted(Listener& listener, tcp::socket socket);
    void armTimer(TimerId id, const std::shared_ptr<Timer>& timer);

    // Closes the socket at once and, unless it fired already, the close event; a second call
    // does nothing.
    void close(ManagedConnection& c)
    {
        auto keep = c.shared_from_this();
        if (!c.socketClosed) {
            c.socketClosed = true;
            c.closeSocket();
            retiring.erase(c.id());
        }
        if (!c.closed) {
            c.closed = true;
            connections.erase(c.id());
            c.fire(Event::close, nullptr);
        }
    }

    // The close of a connection marked for closing: to the application it is gone now (its
    // close event fires in this poll, so closes keep the order in which they were asked for),
    // while the socket lives on until what was queued has been sent.
    void retire(ManagedConnection& c)
    {
        auto keep = c.shared_from_this();
        c.closed = true;
        connections.erase(c.id());
        retiring.emplace(c.id(), keep);
        c.fire(Event::close, nullptr);
        if (!c.socketClosed) {
            c.beginDrain();
        }
    }

    // Declared first, destroyed last: everything below holds its sockets and timers.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    Limits limits;
    std::map<Common::ConnectionId, std::shared_ptr<ManagedConnection>> connections;
    // Closed for the application, still flushing.
    std::map<Common::ConnectionId, std::shared_ptr<ManagedConnection>> retiring;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::map<TimerId, std::shared_ptr<Timer>> timers;
    TimerId nextTimer = 1;
    bool recentlyActive = false;
};

namespace {

// An HTTP connection, plain or TLS, that turns into a WebSocket on upgrade. Its pending
// operations hold it alive; once its socket is closed every late completion is a no-op.
template <typename Stream>
class StreamConnection final : public ManagedConnection {
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

public:
    StreamConnection(Manager::Impl& manager, std::shared_ptr<EventHandler> handler, tcp::socket socket,
                     std::shared_ptr<asio::ssl::context> tls)
        : ManagedConnection(manager, std::move(handler)),
          tlsContext(std::move(tls)),
          stream(makeStream(std::move(socket), tlsContext.get())),
          timer(manager.ioc) {}

    void start() override
    {
        armTimer();
        if constexpr (kTls) {
            stream.async_handshake(asio::ssl::stream_base::server,
                                   [self = self()](const boost::system::error_code& ec) {
                                       if (self->socketClosed) {
                                           return;
                                       }
                                       if (ec) {
                                           self->manager.close(*self);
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

    void closeSocket() override
    {
        boost::system::error_code ignored;
        lowest().close(ignored);
        timer.cancel();
    }

    void beginDrain() override
    {
        draining = true;
        if (discard) {
            manager.close(*this);
            return;
        }
        // Bounds the flush and the lingering close together.
        armTimer();
        if (!writing && pending.empty()) {
            linger();
        }
    }

    void send(std::string_view bytes) override
    {
        if (closed || discard) {
            return;
        }
        if (!pending.empty() && pending.size() + bytes.size() > manager.limits.maxUnsentOutput) {
            // The client does not read what it is sent: drop it rather than grow without bound.
            discard = true;
            pending.clear();
            closing_ = true;
            return;
        }
        pending.append(bytes);
        flush();
    }

    void wsUpgrade(const HttpMessage& request, std::string_view extraHeaders) override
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
        std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + WsFrame::acceptKey(*key) + "\r\n";
        reply.append(extraHeaders);
        reply += "\r\n";
        send(reply);
        websocket_ = true;
        disarmTimer();
        fire(Event::wsOpen, &request);
    }

    void wsSend(std::string_view payload, int opcode) override { send(WsFrame::serverFrame(payload, opcode)); }

private:
    static Stream makeStream(tcp::socket socket, asio::ssl::context* tls)
    {
        if constexpr (kTls) {
            return Stream(std::move(socket), *tls);
        } else {
            (void)tls;
            return socket;
        }
    }

    std::shared_ptr<StreamConnection> self()
    {
        return std::static_pointer_cast<StreamConnection>(shared_from_this());
    }

    tcp::socket& lowest()
    {
        if constexpr (kTls) {
            return stream.next_layer();
        } else {
            return stream;
        }
    }

    // One deadline at a time: the handshake and first header, a later header, or the flush of a
    // close. A completion of an earlier arming is told apart by its generation.
    void armTimer()
    {
        const auto generation = ++timerGeneration;
        timer.expires_after(manager.limits.headerTimeout);
        timer.async_wait([self = self(), generation](const boost::system::error_code& ec) {
            if (ec || self->socketClosed || generation != self->timerGeneration) {
                return;
            }
            self->manager.close(*self);
        });
    }

    void disarmTimer()
    {
        ++timerGeneration;
        timer.cancel();
    }

    // Everything is sent: half-close, and read on until the client closes too (or the timer
    // fires), so that a request still on its way does not turn the close into a reset that
    // could take the reply with it.
    void linger()
    {
        boost::system::error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void flush()
    {
        if (socketClosed || writing || !ready || pending.empty()) {
            return;
        }
        inflight.swap(pending);
        pending.clear();
        writing = true;
        asio::async_write(stream, asio::buffer(inflight),
                          [self = self()](const boost::system::error_code& ec, std::size_t) {
                              self->writing = false;
                              if (self->socketClosed) {
                                  return;
                              }
                              if (ec) {
                                  self->manager.close(*self);
                                  return;
                              }
                              self->inflight.clear();
                              if (!self->pending.empty()) {
                                  self->flush();
                              } else if (self->draining) {
                                  self->linger();
                              }
                          });
    }

    void read()
    {
        stream.async_read_some(input.prepare(kReadChunk),
                               [self = self()](const boost::system::error_code& ec, std::size_t n) {
                                   if (self->socketClosed) {
                                       return;
                                   }
                                   if (ec) {
                                       self->manager.close(*self);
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

    std::string_view inputView() const
    {
        return std::string_view(static_cast<const char*>(input.data().data()), input.size());
    }

    void onBytes()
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
                parser->body_limit(manager.limits.maxBody);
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
                    namespace HTTP = Common::JSONObject::HTTPMessage;
                    const auto result = HTTP::ApiResult::fromCode(HTTP::ApiCode::bodyInvalid);
                    httpReply(*this, 400, "", boost::json::serialize(boost::json::value_from(result)));
                }
                closing_ = true;
                return;
            }
            if (parser->is_header_done() && !headerSeen) {
                headerSeen = true;
                disarmTimer();
                // A client that waits for leave to send its body (curl does for large uploads)
                // gets it at once rather than after its own time-out.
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

    static HttpMessage toMessage(http::request<http::string_body> request)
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

    // Handles one frame; false when the buffer holds no complete frame or the connection ended.
    bool onWebsocketBytes()
    {
        WsFrame::Header header;
        const auto parsed = WsFrame::parseHeader(inputView(), header);
        if (parsed == WsFrame::Parse::incomplete) {
            return false;
        }
        // Clients must mask (RFC 6455, 5.1); an oversized frame is refused before it is buffered.
        if (parsed == WsFrame::Parse::bad || !header.masked || header.length > manager.limits.maxBody) {
            manager.close(*this);
            return false;
        }
        if (input.size() < header.headerSize + header.length) {
            return false;
        }
        std::string payload(inputView().substr(header.headerSize, header.length));
        input.consume(header.headerSize + header.length);
        WsFrame::unmask(payload.data(), payload.size(), header.mask);

        if (header.opcode >= WsOp::close) {
            if (header.opcode == WsOp::ping) {
                wsSend(payload, WsOp::pong);
            } else if (header.opcode == WsOp::close) {
                // Echo the status code and finish, as the closing handshake asks.
                wsSend(std::string_view(payload).substr(0, 2), WsOp::close);
                closing_ = true;
            }
            const WsMessage message{header.opcode, std::move(payload)};
            fire(Event::wsControl, &message);
            return true;
        }
        if (header.opcode != WsOp::continuation) {
            if (fragmenting) {
                manager.close(*this);
                return false;
            }
            fragmentOpcode = header.opcode;
            fragments.clear();
        } else if (!fragmenting) {
            manager.close(*this);
            return false;
        }
        if (fragments.size() + payload.size() > manager.limits.maxBody) {
            manager.close(*this);
            return false;
        }
        fragments += payload;
        fragmenting = !header.fin;
        if (header.fin) {
            const WsMessage message{fragmentOpcode, std::move(fragments)};
            fragments.clear();
            fire(Event::wsMessage, &message);
        }
        return true;
    }

    std::shared_ptr<asio::ssl::context> tlsContext;
    Stream stream;
    asio::steady_timer timer;
    std::uint64_t timerGeneration = 0;
    beast::flat_buffer input;
    std::optional<http::request_parser<http::string_body>> parser;
    bool firstRequest = true;
    bool headerSeen = false;
    bool ready = false;    // TLS handshake done (at once for plain connections)
    bool broken = false;   // a request could not be parsed: further input is ignored
    bool discard = false;  // output overflowed: close without flushing
    bool writing = false;
    std::string pending;   // queued behind the write in progress
    std::string inflight;  // the write in progress
    bool fragmenting = false;
    int fragmentOpcode = 0;
    std::string fragments;
};

// The read end of the wake-up pipe: raw bytes, no protocol.
class PipeConnection final : public ManagedConnection {
public:
    PipeConnection(Manager::Impl& manager, std::shared_ptr<EventHandler> handler,
                   asio::local::stream_protocol::socket socket)
        : ManagedConnection(manager, std::move(handler)), socket(std::move(socket)) {}

    void start() override { read(); }

    void closeSocket() override
    {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    void beginDrain() override { manager.close(*this); }

    // Nothing is ever sent back through the pipe.
    void send(std::string_view) override {}
    void wsUpgrade(const HttpMessage&, std::string_view) override {}
    void wsSend(std::string_view, int) override {}

private:
    void read()
    {
        socket.async_read_some(asio::buffer(chunk), [self = std::static_pointer_cast<PipeConnection>(shared_from_this())](
                                                        const boost::system::error_code& ec, std::size_t n) {
            if (self->socketClosed) {
                return;
            }
            if (ec) {
                self->manager.close(*self);
                return;
            }
            self->received.append(self->chunk, n);
            self->read();
            self->fire(Event::read, &self->received);
        });
    }

    asio::local::stream_protocol::socket socket;
    char chunk[4096];
    std::string received;
};

}  // namespace

void Manager::Impl::accept(Listener& listener)
{
    // Accepted with accept4 rather than by Asio, so that every connection is close-on-exec from
    // the start: a descriptor inherited by a child process would keep the connection open after
    // the server closed it.
    listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](const boost::system::error_code& ec) {
        if (listener.closed || ec == asio::error::operation_aborted) {
            return;
        }
        for (;;) {
            const int fd = ::accept4(listener.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    accept(listener);
                    return;
                }
                // Out of descriptors and the like: try again shortly instead of spinning.
                listener.retry.expires_after(std::chrono::milliseconds(100));
                listener.retry.async_wait([this, &listener](const boost::system::error_code& waitError) {
                    if (!waitError && !listener.closed) {
                        accept(listener);
                    }
                });
                return;
            }
            tcp::socket socket(ioc);
            boost::system::error_code assignError;
            socket.assign(listener.acceptor.local_endpoint().protocol(), fd, assignError);
            if (assignError) {
                ::close(fd);
                continue;
            }
            // Handlers may throw; the listener must go on accepting whatever happens.
            try {
                onAccepted(listener, std::move(socket));
            } catch (...) {
                accept(listener);
                throw;
            }
        }
    });
}

void Manager::Impl::onAccepted(Listener& listener, tcp::socket socket)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ManagedConnection> c;
    if (listener.tls) {
        c = std::make_shared<StreamConnection<asio::ssl::stream<tcp::socket>>>(*this, listener.handler,
                                                                               std::move(socket), listener.tls);
    } else {
        c = std::make_shared<StreamConnection<tcp::socket>>(*this, listener.handler, std::move(socket), nullptr);
    }
    connections.emplace(c->id(), c);
    c->fire(Event::accept, nullptr);
    if (!c->closed) {
        c->start();
    }
}

void Manager::Impl::armTimer(TimerId id, const std::shared_ptr<Timer>& timer)
{
    timer->timer.async_wait([this, id, timer](const boost::system::error_code& ec) {
        if (ec || timer->cancelled) {
            return;
        }
        if (timer->repeat) {
            timer->timer.expires_at(timer->timer.expiry() + timer->period);
            armTimer(id, timer);
        } else {
            timers.erase(id);
        }
        timer->fn();
    });
}

Manager::Manager(Limits limits) : impl(std::make_unique<Impl>(limits)) {}

Manager::~Manager()
{
    std::vector<std::shared_ptr<ManagedConnection>> all;
    for (auto& [id, c] : impl->connections) {
        all.push_back(c);
    }
    for (auto& [id, c] : impl->retiring) {
        all.push_back(c);
    }
    for (auto& c : all) {
        try {
            impl->close(*c);
        } catch (...) {
            // A failing close handler must not keep the other connections from their close event.
        }
    }
    for (auto& listener : impl->listeners) {
        listener->closed = true;
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    for (auto& [id, timer] : impl->timers) {
        timer->cancelled = true;
        timer->timer.cancel();
    }
    impl->work.reset();
    // Let the aborted operations complete, so every connection is released before its sockets'
    // service goes away.
    try {
        impl->ioc.restart();
        impl->ioc.poll();
    } catch (...) {
    }
    impl->timers.clear();
}

std::uint16_t Manager::listen(std::string_view url, EventHandler handler, const TlsFiles* tls)
{
    try {
        const auto scheme = url.find("://");
        const std::string_view hostPort = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        const auto colon = hostPort.rfind(':');
        if (colon == std::string_view::npos) {
            return 0;
        }
        const auto address = asio::ip::make_address(std::string(hostPort.substr(0, colon)));
        const auto portText = hostPort.substr(colon + 1);
        unsigned long port = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9') {
                return 0;
            }
            port = port * 10 + static_cast<unsigned long>(ch - '0');
            if (port > 65535) {
                return 0;
            }
        }
        if (portText.empty()) {
            return 0;
        }

        auto listener = std::make_unique<Impl::Listener>(impl->ioc);
        if (tls != nullptr) {
            auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                 asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                 asio::ssl::context::no_tlsv1_1);
            if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
                return 0;
            }
            context->use_certificate_chain_file(tls->certFile);
            context->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
            listener->tls = std::move(context);
        }
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        listener->acceptor.open(endpoint.protocol());
        ::fcntl(listener->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true));
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
        listener->acceptor.non_blocking(true);
        listener->handler = std::make_shared<EventHandler>(std::move(handler));
        const auto bound = listener->acceptor.local_endpoint().port();
        impl->listeners.push_back(std::move(listener));
        impl->accept(*impl->listeners.back());
        return bound;
    } catch (const std::exception&) {
        return 0;
    }
}

int Manager::openPipe(EventHandler handler)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return -1;
    }
    try {
        asio::local::stream_protocol::socket readEnd(impl->ioc);
        readEnd.assign(asio::local::stream_protocol(), fds[0]);
        auto c = std::make_shared<PipeConnection>(*impl, std::make_shared<EventHandler>(std::move(handler)),
                                                  std::move(readEnd));
        impl->connections.emplace(c->id(), c);
        c->start();
    } catch (const std::exception&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

Manager::TimerId Manager::addTimer(std::chrono::milliseconds period, bool repeat, std::function<void()> fn)
{
    const TimerId id = impl->nextTimer++;
    auto timer = std::make_shared<Impl::Timer>(impl->ioc, period, repeat, std::move(fn));
    timer->timer.expires_after(period);
    impl->timers.emplace(id, timer);
    impl->armTimer(id, timer);
    return id;
}

void Manager::cancelTimer(TimerId id)
{
    const auto it = impl->timers.find(id);
    if (it == impl->timers.end()) {
        return;
    }
    it->second->cancelled = true;
    it->second->timer.cancel();
    impl->timers.erase(it);
}

void Manager::poll(int timeoutMs)
{
    // A request answered from another thread comes back within microseconds: look for it a
    // little while before sleeping, which saves the wake-up of a blocked wait on each reply.
    bool ran = false;
    if (impl->recentlyActive) {
        const auto until = std::chrono::steady_clock::now() + kSpinBeforeWait;
        do {
            ran = impl->ioc.poll_one() != 0;
        } while (!ran && std::chrono::steady_clock::now() < until);
    }
    if (!ran) {
        ran = impl->ioc.run_one_for(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0)) != 0;
    }
    impl->recentlyActive = ran;
    // Bounded, so that a stream of ready work still lets the caller in between polls.
    for (int i = 0; i < kMaxHandlersPerPoll && impl->ioc.poll_one() != 0; ++i) {
    }

    std::vector<std::shared_ptr<ManagedConnection>> marked;
    for (auto& [id, c] : impl->connections) {
        if (c->isClosing() && !c->draining) {
            marked.push_back(c);
        }
    }
    for (auto& c : marked) {
        if (!c->closed) {
            impl->retire(*c);
        }
    }
}

Connection* Manager::find(Common::ConnectionId id)
{
    const auto it = impl->connections.find(id);
    return it == impl->connections.end() ? nullptr : it->second.get();
}

void Manager::forEach(const std::function<void(Connection&)>& fn)
{
    std::vector<std::shared_ptr<ManagedConnection>> all;
    all.reserve(impl->connections.size());
    for (auto& [id, c] : impl->connections) {
        all.push_back(c);
    }
    for (auto& c : all) {
        if (!c->closed) {
            fn(*c);
        }
    }
}

std::size_t Manager::connectionCount() const { return impl->connections.size(); }

}  // namespace Mongoose
