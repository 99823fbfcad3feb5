/*
 * Gives the web-server thread and its router bodies that use no network. What the server sends is
 * appended to one shared list, which sent copies and takeSent empties, while requests queued with
 * inject come out of popReceivedItem in the order they went in. That shared state has a single
 * mutex, since tests and running thread bodies both reach it. The stop flag belongs to a thread's
 * own Impl and has a separate mutex, so a waiting body does not block the recording.
 */
#include "tests/server/FakeWebServer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "web/Router.h"
#include "web/Thread.h"

namespace FakeWeb {

namespace {

struct State {
    std::mutex mutex;
    std::vector<Sent> sent;
    std::deque<std::unique_ptr<Common::ReceiveItem::ReceiveItem>> injected;
    int constructed = 0;
    int running = 0;
    Common::JSONObject::WebServerSettings settings;
};

State& state()
{
    static State s;
    return s;
}

void record(Sent sent)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sent.push_back(std::move(sent));
}

}  // namespace

// Clears the recorded messages and the queued requests but leaves the two counters and the last
// settings, so a test that looks at constructedCount after a reset has to compare it with an
// earlier value.
void reset()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sent.clear();
    state().injected.clear();
}

std::vector<Sent> sent()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().sent;
}

std::vector<Sent> takeSent()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Copying and emptying happen under one lock, so a message recorded by another thread
    // meanwhile lands either in this result or in the next one.
    return std::exchange(state().sent, {});
}

void inject(std::unique_ptr<Common::ReceiveItem::ReceiveItem> request)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().injected.push_back(std::move(request));
}

int constructedCount()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().constructed;
}

int runningCount()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().running;
}

Common::JSONObject::WebServerSettings lastSettings()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().settings;
}

}  // namespace FakeWeb

namespace Mongoose::WebServer {

// The body only waits for its stop, as the real one polls until it takes its stop task.
struct Thread::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
};

Thread::Thread(std::string webRoot, const Common::JSONObject::WebServerSettings& settings, ServerQueue* serverQueue)
    : ::Thread::ThreadBase<QuorvaneServer::Thread::Task, ThreadTask, ThreadTaskVerb>(serverQueue),
      impl(std::make_unique<Impl>()),
      settings(settings),
      router(std::move(webRoot), serverQueue, &inQueue_),
      certFile(settings.tlsCertPath),
      keyFile(settings.tlsKeyPath)
{
    std::lock_guard<std::mutex> lock(FakeWeb::state().mutex);
    ++FakeWeb::state().constructed;
    FakeWeb::state().settings = settings;
}

Thread::~Thread()
{
    // The body waits on members of impl, so it has to end before they are destroyed.
    if (isRunning())
        stop();
}

void Thread::start()
{
    if (isRunning())
        throw ThreadException(20);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // A thread started again after a stop would otherwise find the old request still set, and
        // its body would return at once.
        impl->stopRequested = false;
    }
    launch([this] { run(); });
}

void Thread::run()
{
    {
        std::lock_guard<std::mutex> lock(FakeWeb::state().mutex);
        ++FakeWeb::state().running;
    }
    {
        std::unique_lock<std::mutex> lock(impl->mutex);
        // The predicate lets a stop that came before the wait end it immediately, and sends a
        // spurious wake-up back to waiting.
        impl->wake.wait(lock, [this] { return impl->stopRequested; });
    }
    std::lock_guard<std::mutex> lock(FakeWeb::state().mutex);
    --FakeWeb::state().running;
}

void Thread::stop()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopRequested = true;
    }
    impl->wake.notify_all();
    waitUntilFinished();
}

std::string Thread::getHttpsUrl() const
{
    return "https://" + settings.ipAddress + ":" + std::to_string(settings.portHTTPS);
}

std::string Thread::getHttpUrl() const
{
    return "http://" + settings.ipAddress + ":" + std::to_string(settings.portHTTP);
}

void Thread::sendHTTP(std::unique_ptr<std::string> body, int httpStatus,
                      std::unique_ptr<Common::ReceiveItem::ReceiveItem> request)
{
    // A null body is recorded as an empty string, so a test cannot tell the two apart; the request
    // itself must not be null, as its connection and kind are read here.
    FakeWeb::Sent sent{FakeWeb::Sent::Kind::http, request->connectionID, httpStatus, body ? *body : std::string(),
                       request->getEndpointOperationID()};
    FakeWeb::record(std::move(sent));
}

void Thread::sendWebsocket(std::unique_ptr<std::string> text, Common::ConnectionId connectionID)
{
    FakeWeb::record({FakeWeb::Sent::Kind::websocket, connectionID, 0, text ? *text : std::string(), 0});
}

void Thread::closeWebsocket(Common::ConnectionId connectionID)
{
    FakeWeb::record({FakeWeb::Sent::Kind::close, connectionID, 0, std::string(), 0});
}

Router::Router(std::string webRoot, ServerQueue* serverQueue, WebThreadQueue* webThreadQueue)
    : webRoot(std::move(webRoot)), serverQueue(serverQueue), webThreadQueue(webThreadQueue)
{
}

// Requests come from the tests instead, so the queues are never posted into.
void Router::dispatch(Mongoose::Connection&, const Mongoose::HttpMessage&)
{
    static_cast<void>(serverQueue);
    static_cast<void>(webThreadQueue);
}

void Router::submitProjectPut(Mongoose::Connection&, const std::string&) {}

std::unique_ptr<Common::ReceiveItem::ReceiveItem> Router::popReceivedItem()
{
    std::lock_guard<std::mutex> lock(FakeWeb::state().mutex);
    auto& injected = FakeWeb::state().injected;
    // An empty queue yields a null pointer, which tells the caller that no request is waiting.
    if (injected.empty())
        return nullptr;
    auto request = std::move(injected.front());
    injected.pop_front();
    return request;
}

}  // namespace Mongoose::WebServer
