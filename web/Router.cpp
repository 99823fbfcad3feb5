/*
 * Turns HTTP requests into immediate replies, static files, WebSocket upgrades or request objects
 * for the service thread. The URI alone picks a route from a table; the route then checks the
 * method, the identifier in the path and the body, and the helper that finds a fault sends the
 * error reply itself, so its caller just returns. What passes goes through accept, which fills two
 * queues in step: the object in receiveQueue and a processReceivedItem task in the service
 * thread's queue. Replacing the project takes a detour through the web thread's own queue and
 * comes back in submitProjectPut. While a WakeUpBatch lives, accept holds back wake-ups, which
 * paceBatch, a full count or the end of the batch then release.
 */
#include "web/Router.h"

#include <boost/json.hpp>

#include <utility>
#include <vector>

#include "foundation/VLCommon.h"
#include "foundation/VLException.h"
#include "model/JsonParser.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/ProjectTree.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"

namespace Mongoose::WebServer {

namespace json = boost::json;
namespace HTTP = Common::JSONObject::HTTPMessage;
namespace RI = Common::ReceiveItem;
using HTTP::ApiCode::bodyInvalid;
using HTTP::ApiCode::deviceIdNotInteger;
using HTTP::ApiCode::endpointNotFound;
using HTTP::ApiCode::methodNotAllowed;
using HTTP::ApiCode::ok;

namespace {

bool isGet(const HttpMessage& hm) { return isMethod(hm, "get"); }
bool isPut(const HttpMessage& hm) { return isMethod(hm, "put"); }
bool isPost(const HttpMessage& hm) { return isMethod(hm, "post"); }
bool isDelete(const HttpMessage& hm) { return isMethod(hm, "delete"); }

// The model's reader of each body type. Two bodies are bare sequences, read by their own readers.
template <class T>
T readBody(const json::value& jv)
{
    return json::value_to<T>(jv);
}

// A specialization has to be declared before the first use that would instantiate readBody for its
// type, so these stand ahead of the Router templates that call it.
template <>
std::vector<HTTP::RegisterList> readBody<std::vector<HTTP::RegisterList>>(const json::value& jv)
{
    return HTTP::readRegisterListArray(jv);
}

template <>
HTTP::TagIdList readBody<HTTP::TagIdList>(const json::value& jv)
{
    return HTTP::readTagIdList(jv);
}

}  // namespace

const Router::Route Router::routes[] = {
    {"/api/commServer", &Router::routeCommServer},
    {"/api/quorvaneServerConfigProject", &Router::routeProject},
    {"/api/configSession", &Router::routeConfigSession},
    {"/api/devices/*/registerListSession", &Router::routeRegisterListSession},
    {"/api/devices/*/registerList", &Router::routeRegisterList},
    {"/api/network", &Router::routeNetwork},
    {"/api/network/*", &Router::routeNetworkItem},
    {"/api/devices/*/modbusBlockList", &Router::routeModbusBlockList},
    {"/api/devices/*/tagConfigList", &Router::routeTagConfigList},
    {"/api/devices/*/tagListSession", &Router::routeTagListSession},
    {"/api/devices/*/tagValueList", &Router::routeTagValueList},
    {"/api/version", &Router::routeVersion},
    {"/api/*", &Router::routeUnknownApi},
};

// The two queues are kept as plain pointers and not owned, so they must outlive the router.
Router::Router(std::string webRoot, ServerQueue* serverQueue, WebThreadQueue* webThreadQueue)
    : webRoot(std::move(webRoot)), serverQueue(serverQueue), webThreadQueue(webThreadQueue)
{
}

void Router::dispatch(Mongoose::Connection& c, const Mongoose::HttpMessage& hm)
{
    // The method plays no part in the choice. A known path with a wrong method is therefore
    // refused by its route with 405 and never falls through to a later row or to the static files.
    for (const Route& route : routes) {
        if (match(hm.uri, route.pattern)) {
            (this->*route.handle)(c, hm, route.pattern);
            return;
        }
    }
    if (isGet(hm)) {
        httpServeDir(c, hm, HttpServeOpts{webRoot});
        return;
    }
    replyMethodNotAllowed(c);
}

void Router::answerLimit(Mongoose::Connection& c, Mongoose::Limit limit)
{
    // A body past its bound gets the same 400 and code as one that cannot be parsed. For other
    // limits nothing is sent from here.
    switch (limit) {
    case Mongoose::Limit::body:
        replyCode(c, 400, bodyInvalid);
        break;
    }
}

void Router::submitProjectPut(Mongoose::Connection& c, const std::string& body)
{
    // An empty body asks for an empty network; the service thread takes the missing payload so.
    std::unique_ptr<Mbus::Slave::Thread::ConfigList> project;
    // With a non-empty body, null means parseProjectBody has already answered 400. Returning then
    // keeps a faulty body from being queued as a null payload, which would ask for an empty
    // network.
    if (!body.empty()) {
        project = parseProjectBody(c, body);
        if (!project)
            return;
    }
    accept(std::make_unique<RI::PutQuorvaneServerConfigProject>(c.id(), std::move(project)));
}

std::unique_ptr<Common::ReceiveItem::ReceiveItem> Router::popReceivedItem()
{
    return receiveQueue.tryPop();
}

// The state of the Modbus side cannot be changed from the API: a valid body is acknowledged and
// nothing else. No GET is defined on this route; it is refused rather than left unanswered.
void Router::routeCommServer(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view)
{
    if (!isPut(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    // The parsed state is dropped at once; parsing serves just to validate the body. On failure
    // the 400 has already been sent.
    if (!parseRequestBody<HTTP::CommServerState>(c, hm.body))
        return;
    replyCode(c, 200, ok);
}

void Router::routeProject(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view)
{
    if (isGet(hm)) {
        accept(std::make_unique<RI::GetQuorvaneServerConfigProject>(c.id()));
    } else if (isPut(hm)) {
        // The list sessions watch devices that the new project replaces: they are closed first,
        // and the body goes on only after a poll has reported their closes.
        ThreadTask task(ThreadTaskVerb::closeListSessions,
                        {::Thread::Task::Parameter(static_cast<std::uint64_t>(c.id())),
                         ::Thread::Task::Parameter(hm.body)});
        // No reply is sent yet, and the body is still unchecked: submitProjectPut parses it later.
        // The task carries the connection's identifier rather than a reference, since the
        // connection may be gone by then, in which case the web thread drops the request.
        webThreadQueue->push(std::move(task));
    } else {
        replyMethodNotAllowed(c);
    }
}

void Router::routeConfigSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view)
{
    if (!isGet(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    openSession(c, hm, std::make_unique<RI::GetConfigSession>(c.id()));
}

void Router::routeRegisterListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (!isGet(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    openListSession<RI::GetRegisterListSession>(c, hm, pattern);
}

void Router::routeRegisterList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (!isPut(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    acceptIDAndBody<RI::PutRegisterList>(c, hm, pattern);
}

void Router::routeNetwork(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view)
{
    if (isGet(hm)) {
        accept(std::make_unique<RI::GetNetwork>(c.id()));
    } else if (isPost(hm)) {
        auto payload = parseRequestBody<HTTP::NetworkItemList>(c, hm.body);
        if (!payload)
            return;
        accept(std::make_unique<RI::PostNetworkItems>(c.id(), std::move(payload)));
    } else {
        replyMethodNotAllowed(c);
    }
}

void Router::routeNetworkItem(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (isGet(hm)) {
        // This goes through accept, so no endpoint parameter is added here, whereas PUT and DELETE
        // on the same path end in acceptWithID, which adds the identifier.
        if (auto request = requestWithID<RI::GetNetworkItem>(c, hm, pattern))
            accept(std::move(request));
    } else if (isPut(hm)) {
        acceptIDAndBody<RI::PutNetworkItem>(c, hm, pattern);
    } else if (isDelete(hm)) {
        if (auto request = requestWithID<RI::DeleteNetworkItem>(c, hm, pattern))
            acceptWithID(std::move(request));
    } else {
        replyMethodNotAllowed(c);
    }
}

void Router::routeModbusBlockList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (isGet(hm)) {
        if (auto request = requestWithID<RI::GetModbusBlockList>(c, hm, pattern))
            accept(std::move(request));
    } else if (isPut(hm)) {
        acceptIDAndBody<RI::PutModbusBlockList>(c, hm, pattern);
    } else {
        replyMethodNotAllowed(c);
    }
}

void Router::routeTagConfigList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (isGet(hm)) {
        if (auto request = requestWithID<RI::GetTagConfigList>(c, hm, pattern))
            acceptWithID(std::move(request));
    } else if (isPost(hm)) {
        acceptIDAndBody<RI::PostTagConfigList>(c, hm, pattern);
    } else if (isPut(hm)) {
        acceptIDAndBody<RI::PutTagConfigList>(c, hm, pattern);
    } else if (isDelete(hm)) {
        acceptIDAndBody<RI::DeleteTagConfigList>(c, hm, pattern);
    } else {
        replyMethodNotAllowed(c);
    }
}

void Router::routeTagListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (!isGet(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    openListSession<RI::GetTagListSession>(c, hm, pattern);
}

void Router::routeTagValueList(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    if (!isPut(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    acceptIDAndBody<RI::PutTagValueList>(c, hm, pattern);
}

void Router::routeVersion(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view)
{
    if (!isGet(hm)) {
        replyMethodNotAllowed(c);
        return;
    }
    accept(std::make_unique<RI::GetVersion>(c.id()));
}

// Ignores the method, so unknown paths under "/api/" get a coded 404 instead of being looked up
// among the static files.
void Router::routeUnknownApi(Mongoose::Connection& c, const Mongoose::HttpMessage&, std::string_view)
{
    replyCode(c, 404, endpointNotFound);
}

int Router::getPathID(const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    std::vector<std::string_view> caps;
    match(hm.uri, pattern, &caps);
    // Only routes that matched ask, so the capture is there; an empty one fails the conversion.
    return VL::stringToInt(caps.empty() ? std::string() : std::string(caps.front()));
}

// Leaves id untouched on failure, so callers must not use it after false. With "abc" in the
// identifier's place the conversion throws and the client gets 400. Exceptions of other types pass
// through.
bool Router::readPathID(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern, int& id)
{
    try {
        id = getPathID(hm, pattern);
        return true;
    } catch (const VLException&) {
        replyCode(c, 400, deviceIdNotInteger);
        return false;
    }
}

// Whatever a reader throws becomes null, so a body of the wrong shape ends in a reply and not in
// an exception that unwinds the web thread's poll.
template <class T>
std::unique_ptr<T> Router::tryValueTo(const boost::json::value& jv)
{
    try {
        return std::make_unique<T>(readBody<T>(jv));
    } catch (...) {
        return nullptr;
    }
}

template <class T>
std::unique_ptr<T> Router::parseRequestBody(Mongoose::Connection& c, const std::string& body)
{
    boost::system::error_code ec;
    // The default options: at most 32 levels, no comments, no trailing commas, valid UTF-8 only.
    const json::value jv = Common::JSONObject::parseJson(body, ec);
    std::unique_ptr<T> payload;
    // The reader runs only on a value that parsed. Broken JSON and well-formed JSON of the wrong
    // shape both leave payload null and share the single reply below.
    if (!ec)
        payload = tryValueTo<T>(jv);
    if (!payload)
        replyCode(c, 400, bodyInvalid);
    return payload;
}

std::unique_ptr<Mbus::Slave::Thread::ConfigList> Router::parseProjectBody(Mongoose::Connection& c,
                                                                          const std::string& body)
{
    boost::system::error_code ec;
    const json::value jv = Common::JSONObject::parseJson(body, ec);
    std::unique_ptr<Mbus::Slave::Thread::ConfigList> project;
    if (!ec) {
        try {
            project = QuorvaneServer::readProjectJson(jv);
        } catch (...) {
            project = nullptr;
        }
    }
    // Covers three cases with one reply: a syntax error, an exception from the reader and a null
    // returned by it.
    if (!project)
        replyCode(c, 400, bodyInvalid);
    return project;
}

template <class R>
std::unique_ptr<R> Router::requestWithID(Mongoose::Connection& c, const Mongoose::HttpMessage& hm,
                                         std::string_view pattern)
{
    int id = 0;
    if (!readPathID(c, hm, pattern, id))
        return nullptr;
    return std::make_unique<R>(c.id(), id);
}

template <class R>
void Router::acceptIDAndBody(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    // The identifier is checked before the body is read, so a bad path is answered 400 with code 3
    // whatever the body holds.
    int id = 0;
    if (!readPathID(c, hm, pattern, id))
        return;
    // The body type is deduced from R's own payload member, so a request type used here needs a
    // smart pointer named payload and a constructor taking connection, identifier and payload.
    auto payload = parseRequestBody<typename decltype(R::payload)::element_type>(c, hm.body);
    if (!payload)
        return;
    acceptWithID(std::make_unique<R>(c.id(), id, std::move(payload)));
}

template <class R>
void Router::openListSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm, std::string_view pattern)
{
    // The identifier is checked before the upgrade, while a plain HTTP 400 can still be sent.
    auto request = requestWithID<R>(c, hm, pattern);
    if (!request)
        return;
    request->endpointParameters.push_back(std::to_string(request->id));
    openSession(c, hm, std::move(request));
}

void Router::openSession(Mongoose::Connection& c, const Mongoose::HttpMessage& hm,
                         std::unique_ptr<Common::ReceiveItem::ReceiveItem> request)
{
    // Without "Sec-WebSocket-Key" the library answers 426 itself and the connection stays HTTP.
    c.wsUpgrade(hm);
    // Returning here destroys the request, so the service thread never hears of a session that has
    // no WebSocket.
    if (!c.isWebsocket())
        return;
    // The close event reads this byte to choose the task that ends the session, and
    // closeListSessions uses it to find list sessions. value() throws for an operation that
    // sessionKindOf does not list, so a new kind of session request must be added there first.
    c.data[sessionKindByte] = sessionKindOf(request->getEndpointOperationID()).value();
    accept(std::move(request));
}

void Router::accept(std::unique_ptr<Common::ReceiveItem::ReceiveItem> request)
{
    // The object goes first: the service thread takes one object for each task it pops.
    receiveQueue.push(std::move(request));
    QuorvaneServer::Thread::Task task(QuorvaneServer::Thread::TaskVerb::processReceivedItem);
    // Outside a batch, as when submitProjectPut runs between two polls, the service thread is
    // woken for this request right away.
    if (!batching) {
        serverQueue->push(std::move(task));
        return;
    }
    serverQueue->pushQuietly(std::move(task));
    // Only the first held request sets the clock, so paceBatch measures the longest wait and later
    // arrivals cannot postpone the wake-up.
    if (wakeUpsHeld == 0) {
        firstHeld = std::chrono::steady_clock::now();
    }
    // If 70 requests arrive in one batch and paceBatch never steps in, the thread is woken at the
    // 32nd and the 64th, and the destructor wakes it for the remaining 6.
    if (++wakeUpsHeld == kBatchWake) {
        wakeHeld();
    }
}

void Router::paceBatch()
{
    // The count is tested first because firstHeld is stale, or not yet set, while nothing is held.
    if (wakeUpsHeld > 0 && std::chrono::steady_clock::now() - firstHeld >= kBatchHold) {
        wakeHeld();
    }
}

void Router::wakeHeld()
{
    // With nothing held this does nothing, so a poll that accepted no request causes no wake-up.
    if (wakeUpsHeld > 0) {
        wakeUpsHeld = 0;
        serverQueue->wakeConsumer();
    }
}

Router::WakeUpBatch::~WakeUpBatch()
{
    // Also runs when the poll throws, so held requests are still announced. Once the flag is
    // cleared, later calls to accept wake the service thread themselves.
    router.batching = false;
    router.wakeHeld();
}

void Router::acceptWithID(std::unique_ptr<Common::ReceiveItem::ID> request)
{
    // The identifier is read before the request is moved away; afterwards the pointer is null.
    request->endpointParameters.push_back(std::to_string(request->id));
    accept(std::move(request));
}

void Router::replyResult(const Common::JSONObject::HTTPMessage::ApiResult& result, Mongoose::Connection& c,
                         int status, std::string_view extraHeaders)
{
    httpReply(c, status, extraHeaders, json::serialize(json::value_from(result)));
}

void Router::replyCode(Mongoose::Connection& c, int status, std::int32_t code)
{
    replyResult(HTTP::ApiResult::fromCode(code), c, status, {});
}

void Router::replyMethodNotAllowed(Mongoose::Connection& c)
{
    replyCode(c, 405, methodNotAllowed);
}

}  // namespace Mongoose::WebServer
