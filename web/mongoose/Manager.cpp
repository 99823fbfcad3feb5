#include "web/mongoose/Manager.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <vector>

#include "platform/DescriptorLimit.h"
#include "web/mongoose/BodyBudget.h"
#include "web/mongoose/ConnectionSet.h"
#include "web/mongoose/DescriptorShare.h"
#include "web/mongoose/Listener.h"
#include "web/mongoose/PipeConnection.h"
#include "web/mongoose/Timers.h"

namespace Mongoose {

namespace asio = boost::asio;

Common::ConnectionId nextConnectionId()
{
    static std::atomic<Common::ConnectionId> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {
constexpr int kMaxHandlersPerPoll = 4096;
}  // namespace

struct Manager::Impl {
    explicit Impl(Limits limits) : limits(std::make_shared<const Limits>(std::move(limits)))
    {
        // A pile of web clients takes no more than its share of the descriptors, so the Modbus
        // listeners, their masters and the files still open when it stands.
        // The server raised the limit at start already; a manager of its own (a test's, say)
        // raises it as well, and a limit that cannot be read counts as the usual 1024.
        const unsigned long limit = Platform::raiseDescriptorLimit();
        connections.setCapacity(DescriptorShare::webConnections(limit != 0 ? limit : 1024));
    }

    // Runs what is ready, up to kMaxHandlersPerPoll counting the `ran` already run: a stream of
    // ready work still lets the caller in between polls. The number run.
    int runReady(int ran, const std::function<void()>& pace)
    {
        while (ran < kMaxHandlersPerPoll && ioc.poll_one() != 0) {
            ++ran;
            if (pace) {
                pace();
            }
        }
        return ran;
    }

    // Declared first, destroyed last: everything below holds its sockets and timers.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::shared_ptr<const Limits> limits;
    ConnectionSet connections;
    BodyBudget bodies{ioc, limits->maxBodiesInFlight};
    std::vector<std::unique_ptr<Listener>> listeners;
    Timers timers{ioc};
};

Manager::Manager(Limits limits) : impl(std::make_unique<Impl>(std::move(limits))) {}

Manager::~Manager()
{
    impl->connections.closeAll();
    for (auto& listener : impl->listeners) {
        listener->close();
    }
    impl->timers.cancelAll();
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

std::uint16_t Manager::listen(std::string_view url, EventHandler handler, const TlsFiles* tls, std::string* failure)
{
    std::string reason;
    auto listener = Listener::open(impl->ioc, impl->connections, impl->bodies, impl->limits, url, std::move(handler),
                                   tls, reason);
    if (!listener) {
        if (failure != nullptr) {
            *failure = std::move(reason);
        }
        return 0;
    }
    const auto bound = listener->port();
    impl->listeners.push_back(std::move(listener));
    impl->listeners.back()->accept();
    return bound;
}

int Manager::openPipe(EventHandler handler)
{
    return PipeConnection::open(impl->ioc, impl->connections, std::make_shared<EventHandler>(std::move(handler)));
}

Manager::TimerId Manager::addTimer(std::chrono::milliseconds period, bool repeat, std::function<void()> fn)
{
    return impl->timers.add(period, repeat, std::move(fn));
}

void Manager::cancelTimer(TimerId id) { impl->timers.cancel(id); }

void Manager::poll(int timeoutMs, const std::function<void()>& pace)
{
    // Nothing spins: a handler that is ready runs at once, and with none ready the thread sleeps
    // in the kernel until a socket, a timer or the wake-up pipe has something for it.
    const bool ran = timeoutMs > 0 ? impl->ioc.run_one_for(std::chrono::milliseconds(timeoutMs)) != 0
                                   : impl->ioc.poll_one() != 0;
    if (ran) {
        if (pace) {
            pace();
        }
        impl->runReady(1, pace);
    }
    impl->connections.retireMarked();
}

Connection* Manager::find(Common::ConnectionId id) { return impl->connections.find(id); }

void Manager::forEach(const std::function<void(Connection&)>& fn) { impl->connections.forEach(fn); }

std::size_t Manager::connectionCount() const { return impl->connections.size(); }

}  // namespace Mongoose
