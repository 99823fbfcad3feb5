#include "web/Thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "web/mongoose/Manager.h"

namespace Mongoose::WebServer {

namespace {
constexpr int kPollMs = 1000;
constexpr std::chrono::milliseconds kPingPeriod{5000};
constexpr std::chrono::milliseconds kPongWait{1000};

// The whole identifier, in machine byte order; a blocking write that a signal or a short write
// cut off goes on where it stopped. Should the body have gone (its read end closed), the write
// fails and the message waits for the body's clean-up to discard it.
void writeIdentifier(int fd, Common::ConnectionId id)
{
    char bytes[sizeof id];
    std::memcpy(bytes, &id, sizeof id);
    std::size_t done = 0;
    while (done < sizeof bytes) {
        const auto n = ::send(fd, bytes + done, sizeof bytes - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}
}  // namespace

struct Thread::Impl {
    std::unique_ptr<Mongoose::Manager> manager;

    // The write end of the wake-up pipe, -1 while no body runs. Senders write under the mutex,
    // so the body never closes the descriptor under a write, and a message is queued only while
    // a pipe exists to announce it: the queue and the identifiers in the pipe stay in step
    // across the body's end and a later start.
    std::mutex pipeMutex;
    int pipeWrite = -1;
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
    post(std::move(message));
}

void Thread::sendWebsocket(std::unique_ptr<std::string> text, Common::ConnectionId connectionID)
{
    auto message = std::make_unique<MessageWebsocket>(connectionID, false);
    message->setBody(std::move(text));
    post(std::move(message));
}

void Thread::closeWebsocket(Common::ConnectionId connectionID)
{
    post(std::make_unique<MessageWebsocket>(connectionID, true));
}

void Thread::post(std::unique_ptr<Message> message)
{
    std::lock_guard<std::mutex> lock(impl->pipeMutex);
    if (impl->pipeWrite < 0) {
        // No body runs, so no connection is left that the message could reach.
        return;
    }
    const Common::ConnectionId id = message->connectionID;
    outgoing.push(std::move(message));
    writeIdentifier(impl->pipeWrite, id);
}

void Thread::wakeUp(Common::ConnectionId id)
{
    std::lock_guard<std::mutex> lock(impl->pipeMutex);
    if (impl->pipeWrite >= 0) {
        writeIdentifier(impl->pipeWrite, id);
    }
}

void Thread::run()
{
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
    std::lock_guard<std::mutex> lock(impl->pipeMutex);
    if (impl->pipeWrite >= 0) {
        ::close(impl->pipeWrite);
        impl->pipeWrite = -1;
    }
    while (outgoing.tryPop()) {
    }
    pendingPongs.clear();
}

void Thread::serve()
{
    pendingPongs.clear();
    impl->manager = std::make_unique<Mongoose::Manager>();
    auto& manager = *impl->manager;
    {
        std::lock_guard<std::mutex> lock(impl->pipeMutex);
        impl->pipeWrite = manager.openPipe(
            [this](Connection& c, Event ev, const void* data) { handlePipeEvent(c, ev, data, this); });
    }
    // A listener that cannot be opened is not reported: the thread runs without it. The adapter
    // keeps no log of its own, so there is no library logging to switch off.
    const Mongoose::TlsFiles tls{certFile, keyFile};
    manager.listen(getHttpsUrl(), [this](Connection& c, Event ev, const void* data) {
        handleHttpsEvent(c, ev, data, this);
    }, &tls);
    manager.listen(getHttpUrl(), [this](Connection& c, Event ev, const void* data) {
        handleHttpEvent(c, ev, data, this);
    });
    manager.addTimer(kPingPeriod, true, [this] { handlePingTimer(this); });

    for (;;) {
        // A queued task (the second stage of a project replacement) waits for no poll: the one
        // poll it needs runs at once.
        manager.poll(inQueue_.empty() ? kPollMs : 0);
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
    std::size_t offset = 0;
    for (; offset + sizeof(Common::ConnectionId) <= received.size(); offset += sizeof(Common::ConnectionId)) {
        Common::ConnectionId id;
        std::memcpy(&id, received.data() + offset, sizeof id);
        const auto message = self->outgoing.tryPop();
        if (!message) {
            throw ThreadException(35);
        }
        if (message->connectionID != id) {
            throw ThreadException(36);
        }
        if (Connection* target = self->impl->manager->find(id)) {
            self->deliver(*target, *message);
        }
    }
    // A read that ended inside an identifier keeps its first bytes for the next one.
    received.erase(0, offset);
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
            using QuorvaneServer::Thread::TaskVerb;
            const std::uint8_t kind = c.data[sessionKindByte];
            if (kind == WebsocketSessionKind::config || kind == WebsocketSessionKind::list) {
                const auto verb = kind == WebsocketSessionKind::config ? TaskVerb::closeConfigSession
                                                                      : TaskVerb::closeListSession;
                self->outQueue_->push(QuorvaneServer::Thread::Task(verb, {::Thread::Task::Parameter(c.id())}));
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
    Mongoose::httpReply(c, 307, "Location: " + self->getHttpsUrl() + "\r\n", "");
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
