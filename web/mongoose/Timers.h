#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "web/mongoose/Manager.h"

namespace Mongoose {

// The timers of one event manager; their callbacks run inside poll.
class Timers {
public:
    explicit Timers(boost::asio::io_context& ioc) : ioc(ioc) {}
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    Manager::TimerId add(std::chrono::milliseconds period, bool repeat, std::function<void()> fn);
    void cancel(Manager::TimerId id);
    // Cancels every timer; their aborted waits still hold them until the io_context has run them.
    void cancelAll();
    // Frees the timers once no wait of theirs is pending any more.
    void clear() { timers.clear(); }

private:
    struct Timer {
        boost::asio::steady_timer timer;
        std::chrono::milliseconds period;
        bool repeat;
        std::function<void()> fn;
        bool cancelled = false;

        Timer(boost::asio::io_context& ioc, std::chrono::milliseconds p, bool r, std::function<void()> f)
            : timer(ioc), period(p), repeat(r), fn(std::move(f)) {}
    };

    void arm(Manager::TimerId id, const std::shared_ptr<Timer>& timer);

    boost::asio::io_context& ioc;
    std::map<Manager::TimerId, std::shared_ptr<Timer>> timers;
    Manager::TimerId nextId = 1;
};

}  // namespace Mongoose
