#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/ConnectionId.h"
#include "web/mongoose/Connection.h"

// The event manager of the web library: one io_context, run only inside poll on the thread that
// owns the manager, so nothing below needs a lock. Boost.Asio stays behind this header. The manager
// owns the listeners (Listener), the connections (ConnectionSet: HttpConnection, which carries a
// WebsocketSession once upgraded, and PipeConnection for the wake-up pipe) and the Timers.
namespace Mongoose {

// Called for every event of a connection. `data` depends on the event (see Event); for
// Event::read it is the connection's receive buffer, a std::string*, from which the handler
// erases what it consumed and leaves what it did not.
using EventHandler = std::function<void(Connection& c, Event ev, const void* data)>;

// Certificate chain and private key of an HTTPS listener, both PEM files.
struct TlsFiles {
    std::string certFile;
    std::string keyFile;
};

// A bound of Limits that a request went past.
enum class Limit {
    body,  // the request body is larger than maxBody
};

// Answers a request refused for going past a bound; the connection is closed after the answer.
// The application supplies it, since the answer is the application's.
using LimitHandler = std::function<void(Connection& c, Limit limit)>;

// Bounds that keep one client from holding the server.
struct Limits {
    // Larger request bodies are answered through onLimit and the connection closed.
    std::size_t maxBody = 64u * 1024 * 1024;
    // A TLS handshake or request header (counted from the first byte of the request) that takes
    // longer closes the connection; so does a close whose queued output cannot be flushed in time.
    std::chrono::milliseconds headerTimeout{30000};
    // A kept-alive connection that has been answered and sends nothing more for this long is
    // closed.
    std::chrono::milliseconds idleTimeout{60000};
    // A request body (counted from the end of its header, including any wait for room below)
    // that takes longer closes the connection.
    std::chrono::milliseconds bodyTimeout{60000};
    // A request whose reply takes longer than this closes its connection: a client cannot hold a
    // connection with requests that are never answered.
    std::chrono::milliseconds replyTimeout{300000};
    // Output queued behind the write in progress; a client that lets more pile up (because it
    // never reads) is closed. One reply of any size is always accepted when nothing waits.
    std::size_t maxUnsentOutput = 16u * 1024 * 1024;
    // Request bodies being received, over all connections together. A body that does not fit
    // waits, unread, until others are done (or its time runs out); one body always fits.
    std::size_t maxBodiesInFlight = 128u * 1024 * 1024;
    // Without one, a refusal is a bare 400.
    LimitHandler onLimit;
};

// Connection identifiers: one process-wide counter, never reused.
Common::ConnectionId nextConnectionId();

class Manager {
public:
    using TimerId = std::uint64_t;

    explicit Manager(Limits limits = {});
    // Closes every connection, firing each one's Event::close exactly once, then frees the rest.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // An HTTP listener on "scheme://address:port" (the scheme is not looked at); with `tls` its
    // connections speak TLS 1.2 or later with that certificate. Returns the bound port (useful
    // for port 0), or 0 when the listener could not be opened, with the reason in `failure` when
    // it is given.
    std::uint16_t listen(std::string_view url, EventHandler handler, const TlsFiles* tls = nullptr,
                         std::string* failure = nullptr);

    // A connected pair of local stream sockets: the read end becomes a connection of this manager
    // whose bytes arrive as Event::read; the write end is returned, blocking, owned by the caller.
    // -1 when the pair could not be made.
    int openPipe(EventHandler handler);

    // Calls `fn` every `period` (repeat) or once after it, from inside poll.
    TimerId addTimer(std::chrono::milliseconds period, bool repeat, std::function<void()> fn);
    void cancelTimer(TimerId id);

    // Runs every handler that is ready or, when none is, waits up to timeoutMs for one and runs
    // what is ready then; closes the connections that were marked for closing (after flushing
    // their output). Exceptions of handlers pass through. `pace`, when given, is called after
    // each handler, so that the caller can hand on what they produced while a long stream of
    // ready work (a large download, say) goes on.
    void poll(int timeoutMs, const std::function<void()>& pace = {});

    // The live connection with this identifier, or null.
    Connection* find(Common::ConnectionId id);

    // Every live connection, in the order of their identifiers.
    void forEach(const std::function<void(Connection&)>& fn);

    std::size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Mongoose
