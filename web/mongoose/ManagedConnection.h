#pragma once

#include <memory>
#include <string>
#include <utility>

#include "web/mongoose/Connection.h"
#include "web/mongoose/Manager.h"

namespace Mongoose {

class ConnectionSet;

// What every connection of the event manager offers the manager beyond the application's view.
class ManagedConnection : public Connection, public std::enable_shared_from_this<ManagedConnection> {
public:
    ManagedConnection(ConnectionSet& owner, std::shared_ptr<EventHandler> handler)
        : Connection(nextConnectionId()), owner(owner), handler(std::move(handler)) {}

    // Begins reading (and for TLS, the handshake); called after the accept event.
    virtual void start() = 0;
    virtual void closeSocket() = 0;
    // Called once the connection has been retired: flushes what was queued, then closes.
    virtual void beginDrain() = 0;

    // Room for request bodies was given back (BodyBudget), from a handler of its own.
    virtual void budgetFreed() {}
    // True while closing the connection costs its client nothing it has asked for: no request in
    // progress, no session. The oldest of these make room when connections reach their bound.
    virtual bool evictable() const { return false; }

    void fire(Event ev, const void* data) { (*handler)(*this, ev, data); }
    void setLocalAddress(std::string address) { localAddress_ = std::move(address); }

    ConnectionSet& owner;
    std::shared_ptr<EventHandler> handler;
    bool closed = false;        // the close event has fired: the application is done with it
    bool socketClosed = false;  // every later completion is a no-op
    bool draining = false;
};

}  // namespace Mongoose
