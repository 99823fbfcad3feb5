#pragma once

#include <memory>
#include <string>

#include "foundation/TaskQueue.h"
#include "server/ServerTask.h"
#include "web/ReceiveItem.h"
#include "web/ThreadTask.h"
#include "web/mongoose/Connection.h"

namespace Mongoose::WebServer {

// Decides what becomes of each complete HTTPS request: an answer at once, a static file, a
// WebSocket upgrade, the two-stage project replacement, or a request object for the service thread.
// Runs on the web-server thread, except popReceivedItem, which the service thread calls.
class Router {
public:
    using ServerQueue = ::Thread::TaskQueue<QuorvaneServer::Thread::Task>;
    using WebThreadQueue = ::Thread::TaskQueue<ThreadTask>;

    Router(std::string webRoot, ServerQueue* serverQueue, WebThreadQueue* webThreadQueue);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Every complete HTTP request of the HTTPS listener.
    void dispatch(Mongoose::Connection& c, const Mongoose::HttpMessage& hm);

    // Second stage of the project replacement, with the connection found by its identifier.
    void submitProjectPut(Mongoose::Connection& c, const std::string& body);

    // The oldest request object, or null; called by the service thread once per processReceivedItem task.
    std::unique_ptr<Common::ReceiveItem::ReceiveItem> popReceivedItem();

private:
    std::string webRoot;
    ServerQueue* serverQueue;
    WebThreadQueue* webThreadQueue;
    ::Thread::TaskQueue<std::unique_ptr<Common::ReceiveItem::ReceiveItem>> receiveQueue;
};

}  // namespace Mongoose::WebServer
