#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "foundation/ConnectionId.h"
#include "web/mongoose/ManagedConnection.h"

namespace Mongoose {

// The connections of one event manager: those the application sees, and those it closed whose
// queued output is still being flushed.
class ConnectionSet {
public:
    ConnectionSet() = default;
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    void add(std::shared_ptr<ManagedConnection> c);

    // Closes the socket at once and, unless it fired already, the close event; a second call
    // does nothing.
    void close(ManagedConnection& c);

    // The close of a connection marked for closing: to the application it is gone now (its
    // close event fires in this poll, so closes keep the order in which they were asked for),
    // while the socket lives on until what was queued has been sent.
    void retire(ManagedConnection& c);

    // Retires every connection the application marked for closing.
    void retireMarked();

    // Closes every connection, live or flushing; a failing close handler does not keep the
    // others from their close event.
    void closeAll();

    // At most `n` connections, live and flushing together; see full.
    void setCapacity(std::size_t n) { capacity = n; }
    // True when no further connection may be added before one goes.
    bool full() const { return live.size() + retiring.size() >= capacity; }
    // Closes the oldest connection that is flushing, else the oldest that is evictable; false
    // when there is none.
    bool evictOne();

    ManagedConnection* find(Common::ConnectionId id);
    // Every live connection, in the order of their identifiers; `fn` may close any of them.
    void forEach(const std::function<void(Connection&)>& fn);
    std::size_t size() const { return live.size(); }

private:
    std::map<Common::ConnectionId, std::shared_ptr<ManagedConnection>> live;
    // Closed for the application, still flushing.
    std::map<Common::ConnectionId, std::shared_ptr<ManagedConnection>> retiring;
    std::size_t capacity = static_cast<std::size_t>(-1);
};

}  // namespace Mongoose
