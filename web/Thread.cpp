#include "web/Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/ServiceLog.h"
#include "platform/ProcessorShare.h"
#include "web/mongoose/Manager.h"

namespace Mongoose::WebServer {

namespace {
constexpr int kPollMs = 1000;
constexpr std::chrono::milliseconds kPingPeriod{5000};
constexpr std::chrono::milliseconds kPongWait{1000};
// A listener that could not be opened (a port taken, a certificate being replaced) is tried again
// at this pace.
constexpr std::chrono::milliseconds kListenerRetry{3000};

// True for "0.0.0.0" and "::", the addresses that listen on every interface.
bool isEveryInterface(const std::string& address)
{
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return v4.s_addr == INADDR_ANY;
    }
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// An address as it stands before ":port" in a URL.
std::string urlHost(const std::string& address)
{
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

struct Thread::Impl {
    std::unique_ptr<Mongoose::Manager> manager;

    // A listener of the body: open, or the reason it could not be opened that was reported last,
    // so that one that keeps failing for the same reason is reported once.
    struct ListenerState {
        bool open = false;
        std::string reported;
    };
    ListenerState https;
    ListenerState http;
};

Thread::Thread(std::string webRoot, const Common::JSONObject::WebServerSettings& settings, ServerQueue* serverQueue)
    : ::Thread::ThreadBase<QuorvaneServer::Thread::Task, ThreadTask, ThreadTaskVerb>(serverQueue),
      impl(std::make_unique<Impl>()),
      settings(settings),
      router(std::move(webRoot), serverQueue, &inQueue_),
      certFile(settings.tlsCertPath),
      keyFile(settings.tlsKeyPath)
{
}

Thread::~Thread()
{
    // The body runs on the members below; they must outlive it.
    try {
        waitUntilFinished();
    } catch (...) {
    }
}

void Thread::start()
{
    if (isRunning()) {
        throw ThreadException(20);
    }
    launch([this] { run(); });
}

void Thread::stop()
{
    inQueue_.push(Task(TaskVerb::stop));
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
    auto message = std::make_unique<MessageHTTP>(request->connectionID, httpStatus);
    message->setBody(std::move(body));
    request.reset();
    outbox.post(std::move(message));
}

void Thread::sendWebsocket(std::unique_ptr<std::string> text, Common::ConnectionId connectionID)
{
    auto message = std::make_unique<MessageWebsocket>(connectionID, false);
    message->setBody(std::move(text));
    outbox.post(std::move(message));
}

void Thread::closeWebsocket(Common::ConnectionId connectionID)
{
    outbox.post(std::make_unique<MessageWebsocket>(connectionID, true));
}

void Thread::run()
{
    // Every request and every session message goes to the service thread and back: on its
    // processor each of those hand-overs costs a switch rather than an idle processor's wake-up.
    const auto membership = Platform::ProcessorShare::join();
    try {
        serve();
        shutDown();
    } catch (...) {
        try {
            shutDown();
        } catch (...) {
        }
        outQueue_->push(QuorvaneServer::Thread::Task(QuorvaneServer::Thread::TaskVerb::restart));
    }
}

void Thread::shutDown()
{
    // Freeing the manager closes every connection (their close events post the session closes)
    // and the pipe's read end, which releases a sender blocked on a full pipe.
    try {
        impl->manager.reset();
    } catch (...) {
    }
    outbox.close();
    pendingPongs.clear();
}

void Thread::serve()
{
    pendingPongs.clear();
    Mongoose::Limits limits;
    limits.onLimit = &Router::answerLimit;
    impl->manager = std::make_unique<Mongoose::Manager>(std::move(limits));
    auto& manager = *impl->manager;
    outbox.open(manager.openPipe(
        [this](Connection& c, Event ev, const void* data) { handlePipeEvent(c, ev, data, this); }));
    // A listener that cannot be opened is reported and tried again; the thread, and the Modbus
    // network, run on without it meanwhile. The adapter keeps no log of its own, so there is no
    // library logging to switch off.
    impl->https = {};
    impl->http = {};
    openListeners();
    manager.addTimer(kListenerRetry, true, [this] { openListeners(); });
    manager.addTimer(kPingPeriod, true, [this] { handlePingTimer(this); });

    for (;;) {
        // A queued task (the second stage of a project replacement) waits for no poll: the one
        // poll it needs runs at once.
        {
            const Router::WakeUpBatch batch(router);
            manager.poll(inQueue_.empty() ? kPollMs : 0, [this] { router.paceBatch(); });
        }
        const auto task = inQueue_.tryPop();
        if (!task) {
            continue;
        }
        switch (task->verb) {
        case TaskVerb::stop:
            return;
        case TaskVerb::closeListSessions: {
            manager.forEach([](Connection& c) {
                if (c.isWebsocket() && c.data[sessionKindByte] == WebsocketSessionKind::list) {
                    c.markClosing();
                }
            });
            // Handed over only after another poll, so the closes reach the server first.
            ::Thread::Task::ParameterList parameters{task->parameters.at(0), task->parameters.at(1)};
            inQueue_.push(Task(TaskVerb::submitProjectPut, std::move(parameters)));
            break;
        }
        case TaskVerb::submitProjectPut: {
            const auto id = task->parameters.at(0).getUnsignedLong();
            const std::string& body = task->parameters.at(1).getString();
            if (Connection* c = manager.find(id)) {
                router.submitProjectPut(*c, body);
            }
            break;
        }
        default:
            break;
        }
    }
}

void Thread::openListeners()
{
    auto& manager = *impl->manager;
    const std::string where = urlHost(settings.ipAddress);
    const std::string https = "The HTTPS listener on " + where + ":" + std::to_string(settings.portHTTPS);
    const std::string http = "The HTTP listener on " + where + ":" + std::to_string(settings.portHTTP);
    const std::string retry = ". It is tried again every " + std::to_string(kListenerRetry.count() / 1000) + " s.";
    if (!impl->https.open) {
        const Mongoose::TlsFiles tls{certFile, keyFile};
        std::string failure;
        const auto handler = [this](Connection& c, Event ev, const void* data) { handleHttpsEvent(c, ev, data, this); };
        if (manager.listen(getHttpsUrl(), handler, &tls, &failure) != 0) {
            std::error_code ignored;
            const std::string folder = std::filesystem::current_path(ignored).string();
            ServiceLog::announce((impl->https.reported.empty() ? std::string() : https + " is open now. ") +
                                 "The REST API listens on https://" + where + ":" + std::to_string(settings.portHTTPS) +
                                 "/api/" + (isEveryInterface(settings.ipAddress) ? " (every interface)" : "") +
                                 "; the service works in \"" + folder + "\".");
            impl->https = {true, {}};
        } else if (failure != impl->https.reported) {
            ServiceLog::report(https + " (certificate \"" + certFile + "\", key \"" + keyFile +
                               "\") could not be opened: " + failure + retry);
            impl->https.reported = failure;
        }
    }
    if (!impl->http.open) {
        std::string failure;
        const auto handler = [this](Connection& c, Event ev, const void* data) { handleHttpEvent(c, ev, data, this); };
        if (manager.listen(getHttpUrl(), handler, nullptr, &failure) != 0) {
            if (!impl->http.reported.empty()) {
                ServiceLog::announce(http + " is open now.");
            }
            impl->http = {true, {}};
        } else if (failure != impl->http.reported) {
            ServiceLog::report(http + ", which redirects to HTTPS, could not be opened: " + failure + retry);
            impl->http.reported = failure;
        }
    }
}

std::string Thread::redirectLocation(const Mongoose::Connection& c) const
{
    // "0.0.0.0" is no address a browser can reach: the one the client reached this listener on
    // is, and the HTTPS listener listens there too.
    const std::string& host =
        isEveryInterface(settings.ipAddress) && !c.localAddress().empty() ? c.localAddress() : settings.ipAddress;
    return "https://" + urlHost(host) + ":" + std::to_string(settings.portHTTPS);
}

void Thread::deliver(Mongoose::Connection& c, const Message& message)
{
    static const std::string empty;
    const std::string& body = message.body ? *message.body : empty;
    if (message.getType() == MessageType::http) {
        Mongoose::httpReply(c, static_cast<const MessageHTTP&>(message).httpStatus, "", body);
        return;
    }
    if (static_cast<const MessageWebsocket&>(message).close) {
        c.markClosing();
        c.data[serverClosedMarker] = 1;
    } else if (c.isWebsocket()) {
        c.wsSend(body, WsOp::text);
    }
}

void Thread::handlePipeEvent(Mongoose::Connection&, Mongoose::Event ev, const void* data, void* userArg)
{
    if (ev != Event::read) {
        return;
    }
    auto* self = static_cast<Thread*>(userArg);
    // The manager hands the receive buffer over for us to take what we use from it.
    auto& received = *static_cast<std::string*>(const_cast<void*>(data));
    self->outbox.take(received, [self](const Message& message) {
        if (Connection* target = self->impl->manager->find(message.connectionID)) {
            self->deliver(*target, message);
        }
    });
}

void Thread::handleHttpsEvent(Mongoose::Connection& c, Mongoose::Event ev, const void* data, void* userArg)
{
    auto* self = static_cast<Thread*>(userArg);
    switch (ev) {
    case Event::httpMessage:
        self->router.dispatch(c, *static_cast<const HttpMessage*>(data));
        break;
    case Event::wsControl:
        if (static_cast<const WsMessage*>(data)->opcode == WsOp::pong) {
            auto& pongs = self->pendingPongs;
            const auto it = std::find(pongs.begin(), pongs.end(), c.id());
            if (it != pongs.end()) {
                pongs.erase(it);
            }
        }
        break;
    case Event::close:
        if (c.isWebsocket() && c.data[serverClosedMarker] == 0) {
            if (const auto verb = closeVerbOf(c.data[sessionKindByte])) {
                self->outQueue_->push(QuorvaneServer::Thread::Task(*verb, {::Thread::Task::Parameter(c.id())}));
            }
        }
        break;
    default:
        // TLS is started by the listener itself, with the certificate and key it was given.
        break;
    }
}

void Thread::handleHttpEvent(Mongoose::Connection& c, Mongoose::Event ev, const void*, void* userArg)
{
    if (ev != Event::accept) {
        return;
    }
    auto* self = static_cast<Thread*>(userArg);
    Mongoose::httpReply(c, 307, "Location: " + self->redirectLocation(c) + "\r\n", "");
    // Closed once the reply is out, so a client never waits on this connection.
    c.markClosing();
}

void Thread::handlePingTimer(void* userArg)
{
    auto* self = static_cast<Thread*>(userArg);
    bool pinged = false;
    self->impl->manager->forEach([&](Connection& c) {
        if (c.isWebsocket()) {
            c.wsSend("", WsOp::ping);
            self->pendingPongs.push_back(c.id());
            pinged = true;
        }
    });
    if (pinged) {
        self->impl->manager->addTimer(kPongWait, false, [self] { handlePongTimeout(self); });
    }
}

void Thread::handlePongTimeout(void* userArg)
{
    auto* self = static_cast<Thread*>(userArg);
    for (const Common::ConnectionId id : self->pendingPongs) {
        if (Connection* c = self->impl->manager->find(id)) {
            c->markClosing();
        }
    }
    self->pendingPongs.clear();
}

}  // namespace Mongoose::WebServer
