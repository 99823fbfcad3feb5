#pragma once

#include <deque>
#include <memory>
#include <string>

#include "foundation/ConnectionId.h"
#include "foundation/Messages.h"
#include "foundation/TaskQueue.h"
#include "foundation/ThreadBase.h"
#include "model/WebServerSettings.h"
#include "foundation/ServerTask.h"
#include "web/Message.h"
#include "web/Outbox.h"
#include "web/ReceiveItem.h"
#include "web/Router.h"
#include "web/ThreadTask.h"
#include "web/mongoose/Connection.h"

namespace Mongoose::WebServer {

// The worker thread that owns the web library's event manager and every connection of the web
// front end: the HTTPS listener with the router, the redirecting HTTP listener, WebSocket
// keep-alive, and delivery of the service thread's replies through the outgoing queue and the
// wake-up pipe.
class Thread : public ::Thread::ThreadBase<QuorvaneServer::Thread::Task, ThreadTask, ThreadTaskVerb> {
public:
    using Task = ThreadTask;
    using TaskVerb = ThreadTaskVerb;
    using ServerQueue = ::Thread::TaskQueue<QuorvaneServer::Thread::Task>;

    class ThreadException : public ::Thread::ThreadBaseException {
    public:
        explicit ThreadException(int code) : ::Thread::ThreadBaseException(code, sdkMessages.at(code)) {}
    };

    // Copies the settings and builds the queues and the router; starts nothing.
    Thread(std::string webRoot, const Common::JSONObject::WebServerSettings& settings, ServerQueue* serverQueue);
    ~Thread() override;

    // Throws ThreadException 20 when already running.
    void start() override;
    // Posts the stop task and returns once the body has ended.
    void stop();

    std::string getHttpsUrl() const;
    std::string getHttpUrl() const;

    // Called from the service thread: queue the message, then wake the web-server thread.
    void sendHTTP(std::unique_ptr<std::string> body, int httpStatus,
                  std::unique_ptr<Common::ReceiveItem::ReceiveItem> request);
    void sendWebsocket(std::unique_ptr<std::string> text, Common::ConnectionId connectionID);
    void closeWebsocket(Common::ConnectionId connectionID);
    // Called from the service thread around a batch of its tasks: the messages sent in between
    // wake the web-server thread once, at releaseWakeUps, in place of once each.
    void holdWakeUps() { outbox.hold(); }
    void releaseWakeUps() { outbox.release(); }

    // The service thread takes request objects from here.
    Router& getRouter() { return router; }

private:
    // Everything the body needs beyond the members below lives in the implementation.
    struct Impl;

    void run();
    // The loop of run, between initialising the event manager and freeing it.
    void serve();
    // Frees the event manager, then closes the write end of the wake-up pipe.
    void shutDown();
    void deliver(Mongoose::Connection& c, const Message& message);
    // Opens the listeners that are not open yet, reporting each failure and each late opening.
    void openListeners();
    // Where the redirecting listener sends a client that arrived on `c`.
    std::string redirectLocation(const Mongoose::Connection& c) const;

    // Event handlers and timer callbacks of the web library, `userArg` being this thread.
    static void handlePipeEvent(Mongoose::Connection& c, Mongoose::Event ev, const void* data, void* userArg);
    static void handleHttpsEvent(Mongoose::Connection& c, Mongoose::Event ev, const void* data, void* userArg);
    static void handleHttpEvent(Mongoose::Connection& c, Mongoose::Event ev, const void* data, void* userArg);
    static void handlePingTimer(void* userArg);
    static void handlePongTimeout(void* userArg);

    std::unique_ptr<Impl> impl;
    Common::JSONObject::WebServerSettings settings;
    std::deque<Common::ConnectionId> pendingPongs;
    // Messages of the service thread; open while a body runs, so a message sent while none runs
    // is dropped.
    Outbox outbox;
    Router router;
    std::string certFile;
    std::string keyFile;
};

}  // namespace Mongoose::WebServer
