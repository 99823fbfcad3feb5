/*
 * Keeps connections in two maps: live ones, which lookup and iteration see, and retiring ones,
 * already closed for the application while their output drains. A connection starts in live, then
 * either goes at once through close or passes through retire first. Its closed and socketClosed
 * flags keep the close event and the socket teardown from happening twice.
 */
#include "web/mongoose/ConnectionSet.h"

#include <vector>

namespace Mongoose {

void ConnectionSet::add(std::shared_ptr<ManagedConnection> c)
{
    const auto id = c->id();
    live.emplace(id, std::move(c));
}

void ConnectionSet::close(ManagedConnection& c)
{
    // Erasing from the maps may drop the last owning reference, so this one keeps c alive until
    // the return.
    auto keep = c.shared_from_this();
    if (!c.socketClosed) {
        c.socketClosed = true;
        c.closeSocket();
        retiring.erase(c.id());
    }
    // After retire, closed is already set, so only the socket goes.
    if (!c.closed) {
        c.closed = true;
        live.erase(c.id());
        c.fire(Event::close, nullptr);
    }
}

void ConnectionSet::retire(ManagedConnection& c)
{
    auto keep = c.shared_from_this();
    c.closed = true;
    live.erase(c.id());
    retiring.emplace(c.id(), keep);
    c.fire(Event::close, nullptr);
    if (!c.socketClosed) {
        c.beginDrain();
    }
}

void ConnectionSet::retireMarked()
{
    // Collected first because retire erases from live, which would invalidate the iterator; a
    // close handler may also close a later entry, hence the second check.
    std::vector<std::shared_ptr<ManagedConnection>> marked;
    for (auto& [id, c] : live) {
        if (c->isClosing() && !c->draining) {
            marked.push_back(c);
        }
    }
    for (auto& c : marked) {
        if (!c->closed) {
            retire(*c);
        }
    }
}

void ConnectionSet::closeAll()
{
    std::vector<std::shared_ptr<ManagedConnection>> all;
    for (auto& [id, c] : live) {
        all.push_back(c);
    }
    for (auto& [id, c] : retiring) {
        all.push_back(c);
    }
    for (auto& c : all) {
        try {
            close(*c);
        } catch (...) {
            // A failing close handler must not keep the other connections from their close event.
        }
    }
}

bool ConnectionSet::evictOne()
{
    std::shared_ptr<ManagedConnection> victim;
    // Flushing connections go first, as the application has already seen them close.
    if (!retiring.empty()) {
        victim = retiring.begin()->second;
    } else {
        for (auto& [id, c] : live) {
            if (c->evictable()) {
                victim = c;
                break;
            }
        }
    }
    if (!victim) {
        return false;
    }
    close(*victim);
    return true;
}

ManagedConnection* ConnectionSet::find(Common::ConnectionId id)
{
    const auto it = live.find(id);
    return it == live.end() ? nullptr : it->second.get();
}

void ConnectionSet::forEach(const std::function<void(Connection&)>& fn)
{
    std::vector<std::shared_ptr<ManagedConnection>> all;
    all.reserve(live.size());
    for (auto& [id, c] : live) {
        all.push_back(c);
    }
    for (auto& c : all) {
        if (!c->closed) {
            fn(*c);
        }
    }
}

}  // namespace Mongoose
