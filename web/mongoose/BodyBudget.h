#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace Mongoose {

class ManagedConnection;

// The memory that request bodies in flight may hold, over every connection of one event manager.
// A connection takes its body's declared length before it reads the body (or, without a length,
// what has arrived so far) and gives it back when the request is complete or the connection goes.
// A connection that finds no room waits, unread; it is told, from a later handler, once room is
// given back.
class BodyBudget {
public:
    BodyBudget(boost::asio::io_context& ioc, std::size_t limit) : ioc(ioc), limit(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `n` when it fits, or whatever its size when nothing is taken at all.
    bool reserve(std::size_t n);
    // Takes `n` whether it fits or not: the bytes are in memory already.
    void charge(std::size_t n) { used += n; }
    bool exhausted() const { return used > limit; }
    // Gives `n` back and tells the connections that wait.
    void release(std::size_t n);
    // `c` learns through ManagedConnection::budgetFreed when room is given back.
    void wait(const std::shared_ptr<ManagedConnection>& c) { waiting.push_back(c); }

private:
    boost::asio::io_context& ioc;
    std::size_t limit;
    std::size_t used = 0;
    std::deque<std::weak_ptr<ManagedConnection>> waiting;
};

}  // namespace Mongoose
