#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/TaskQueue.h"
#include "model/ApiResult.h"
#include "foundation/ServerTask.h"
#include "web/ReceiveItem.h"
#include "web/SessionKind.h"
#include "web/ThreadTask.h"
#include "web/mongoose/Connection.h"
#include "web/mongoose/Manager.h"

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

    // The answer to a request the web library refused for going past one of its bounds.
    static void answerLimit(Mongoose::Connection& c, Mongoose::Limit limit);

    // Second stage of the project replacement, with the connection found by its identifier.
    void submitProjectPut(Mongoose::Connection& c, const std::string& body);

    // The oldest request object, or null; called by the service thread once per processReceivedItem task.
    std::unique_ptr<Common::ReceiveItem::ReceiveItem> popReceivedItem();

    // While one lives, the requests accepted are queued for the service thread without waking it,
    // and it is woken once for every kBatchWake of them, at a paceBatch once the first of them
    // has waited kBatchHold, and once for the rest when the batch ends: the requests that one
    // poll reads are handed over together, and a request read amid a long stream of other work
    // (a large download) waits little. The two threads take turns on one processor
    // (Platform::ProcessorShare), so a wake-up in the middle of a poll would only preempt the
    // web-server thread: at 16 busy keep-alive clients, waking every 32 requests rather than every
    // 4 gave a sixth more requests per second for a sixth less processor time. Batches do not nest.
    static constexpr int kBatchWake = 32;
    static constexpr std::chrono::microseconds kBatchHold{100};
    // Between two handlers of the batch's poll.
    void paceBatch();
    class WakeUpBatch {
    public:
        explicit WakeUpBatch(Router& router) : router(router) { router.batching = true; }
        WakeUpBatch(const WakeUpBatch&) = delete;
        WakeUpBatch& operator=(const WakeUpBatch&) = delete;
        ~WakeUpBatch();

    private:
        Router& router;
    };

private:
    // One row of the route table: the URI glob and the route that serves every method on it.
    using RouteHandler = void (Router::*)(Mongoose::Connection&, const Mongoose::HttpMessage&, std::string_view pattern);
    struct Route {
        std::string_view pattern;
        RouteHandler handle;
    };
    // In matching order; the first pattern that matches decides.
    static const Route routes[];

    void routeCommServer(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeProject(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeConfigSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeRegisterListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeRegisterList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeNetwork(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeNetworkItem(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeModbusBlockList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeTagConfigList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeTagListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeTagValueList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeVersion(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    void routeUnknownApi(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);

    // The identifier in the path, read where the pattern's '*' begins; VLException when it is not
    // a non-negative 32-bit decimal number.
    static int getPathID(const Mongoose::HttpMessage& hm, std::string_view pattern);
    // getPathID, or after answering 400 with code 3, nothing.
    bool readPathID(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern, int& id);

    // The parsed body, or null after answering 400 with code 1.
    template <class T>
    std::unique_ptr<T> parseRequestBody(Mongoose::Connection& c, const std::string& body);
    std::unique_ptr<Mbus::Slave::Thread::ConfigList> parseProjectBody(Mongoose::Connection& c, const std::string& body);
    // The reader of T on a parsed value; null on any failure.
    template <class T>
    static std::unique_ptr<T> tryValueTo(const boost::json::value& jv);

    // The request R for the identifier in the path, or null after answering 400 with code 3.
    template <class R>
    std::unique_ptr<R> requestWithID(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    // The identifier in the path, then the body as R's payload type; accepts R with both, or has
    // answered 400.
    template <class R>
    void acceptIDAndBody(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    // A list session R on the device in the path: the identifier, then the WebSocket upgrade.
    template <class R>
    void openListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern);
    // Upgrades the connection and, once it is a WebSocket, marks the kind of session the request
    // opens and accepts.
    void openSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm,
                     std::unique_ptr<Common::ReceiveItem::ReceiveItem> request);
    // Queues the request object, then tells the service thread it is there.
    void accept(std::unique_ptr<Common::ReceiveItem::ReceiveItem> request);
    // accept, with the identifier as the one endpoint parameter.
    void acceptWithID(std::unique_ptr<Common::ReceiveItem::ID> request);

    static void replyResult(const Common::JSONObject::HTTPMessage::ApiResult& result, Mongoose::Connection& c,
                            int status, std::string_view extraHeaders);
    static void replyCode(Mongoose::Connection& c, int status, std::int32_t code);
    static void replyMethodNotAllowed(Mongoose::Connection& c);

    std::string webRoot;
    ServerQueue* serverQueue;
    WebThreadQueue* webThreadQueue;
    ::Thread::TaskQueue<std::unique_ptr<Common::ReceiveItem::ReceiveItem>> receiveQueue;
    bool batching = false;
    int wakeUpsHeld = 0;  // requests queued in the batch since the service thread was last woken
    std::chrono::steady_clock::time_point firstHeld;  // when the first of them was queued
    void wakeHeld();
};

}  // namespace Mongoose::WebServer
