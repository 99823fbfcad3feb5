#pragma once

#include <deque>
#include <memory>
#include <string>

#include "foundation/ConnectionId.h"
#include "foundation/Messages.h"
#include "foundation/TaskQueue.h"
#include "foundation/ThreadBase.h"
#include "model/WebServerSettings.h"
#include "server/ServerTask.h"
#include "web/Message.h"
#include "web/ReceiveItem.h"
#include "web/Router.h"
#include "web/ThreadTask.h"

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

    // The service thread takes request objects from here.
    Router& getRouter() { return router; }

private:
    // Everything the body needs beyond the members below lives in the implementation.
    struct Impl;

    void run();

    std::unique_ptr<Impl> impl;
    Common::JSONObject::WebServerSettings settings;
    std::deque<Common::ConnectionId> pendingPongs;
    ::Thread::TaskQueue<std::unique_ptr<Message>> outgoing;
    Router router;
    std::string certFile;
    std::string keyFile;
};

}  // namespace Mongoose::WebServer
