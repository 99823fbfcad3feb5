// How the server carries out the request objects of the router: the checks of each kind, the work
// against the channel list, the save of the project, the notifications and the one answer.
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "foundation/ServiceLog.h"
#include "model/ConfigConversions.h"
#include "model/ProjectTree.h"
#include "modbus/Mapping.h"
#include "server/QuorvaneServer.h"
#include "web/SessionKind.h"

namespace QuorvaneServer {

namespace HTTPMessage = Common::JSONObject::HTTPMessage;
namespace ApiCode = HTTPMessage::ApiCode;
namespace ReceiveItem = Common::ReceiveItem;

namespace {

constexpr std::int32_t kHttpOk = 200;
constexpr std::int32_t kHttpBadRequest = 400;

template <class Request>
Request& as(std::unique_ptr<ReceiveItem::ReceiveItem>& request)
{
    return dynamic_cast<Request&>(*request);
}

// Device or gateway, and which protocol: an item never changes into another of these.
std::pair<std::size_t, std::size_t> kindOf(const HTTPMessage::NetworkItem& item)
{
    return {item.index(), std::visit([](const auto& inner) { return inner.index(); }, item)};
}

// The kind of channel a thread's engine is built for: behind a gateway, TCP, or serial. The three
// serial types are one kind; their number is only carried.
int channelKindOf(const HTTPMessage::NetworkItem& item)
{
    const Mbus::Slave::ChannelType type = HTTPMessage::getChannelType(item);
    return Mbus::Slave::isSerialChannelType(type) ? static_cast<int>(Mbus::Slave::ChannelType::serial)
                                                  : static_cast<int>(type);
}

// Threads and the devices behind gateways: what a project must build whole.
std::size_t itemCount(const Mbus::Slave::Thread::ConfigList& records)
{
    std::size_t count = records.size();
    for (const Mbus::Slave::Thread::Config& record : records) {
        if (const auto* gateway = std::get_if<Mbus::Slave::Gateway::Config>(&record.item))
            count += gateway->devices.size();
    }
    return count;
}

}  // namespace

void QuorvaneServer::processReceivedItem()
{
    if (!webServerThread)
        return;
    RequestPtr request = webServerThread->getRouter().popReceivedItem();
    if (!request)
        return;
    const int kind = request->getEndpointOperationID();
    try {
        carryOut(request);
    } catch (...) {
        reportFailure("request of kind " + std::to_string(kind), std::current_exception());
        answerFailure(kind, request);
    }
}

void QuorvaneServer::answerFailure(int kind, RequestPtr& request)
{
    // Answered already: a failure after the reply is only reported.
    if (!request)
        return;
    if (const auto session = Mongoose::WebServer::sessionKindOf(kind)) {
        const Common::ConnectionId connection = request->connectionID;
        try {
            if (*session == Mongoose::WebServer::WebsocketSessionKind::list)
                threadList->closeListSession(connection);
        } catch (...) {
        }
        webServerThread->closeWebsocket(connection);
        return;
    }
    sendResult(ApiCode::serverError, kHttpBadRequest, std::move(request));
}

void QuorvaneServer::sendResult(std::int32_t code, std::int32_t httpStatus, RequestPtr request)
{
    auto body = std::make_unique<std::string>(
        boost::json::serialize(boost::json::value_from(HTTPMessage::ApiResult::fromCode(code))));
    webServerThread->sendHTTP(std::move(body), httpStatus, std::move(request));
}

void QuorvaneServer::answer(std::int32_t code, RequestPtr& request)
{
    sendResult(code, kHttpOk, std::move(request));
}

void QuorvaneServer::sendData(std::string text, RequestPtr& request)
{
    webServerThread->sendHTTP(std::make_unique<std::string>(std::move(text)), kHttpOk, std::move(request));
}

void QuorvaneServer::carryOut(RequestPtr& request)
{
    switch (request->getEndpointOperationID()) {
    case ReceiveItem::getConfigSession:
        configSessions.emplace_back(request->connectionID);
        break;
    case ReceiveItem::getNetwork:
        sendData(threadList->getNetworkStatus(), request);
        break;
    case ReceiveItem::postNetworkItems:
        postNetworkItems(request);
        break;
    case ReceiveItem::getNetworkItem:
        getNetworkItem(request);
        break;
    case ReceiveItem::putNetworkItem:
        putNetworkItem(request);
        break;
    case ReceiveItem::deleteNetworkItem:
        deleteNetworkItem(request);
        break;
    case ReceiveItem::getModbusBlockList:
    case ReceiveItem::putRegisterList:
    case ReceiveItem::getTagConfigList:
        deviceRequest(request);
        break;
    case ReceiveItem::putModbusBlockList:
        putModbusBlockList(request);
        break;
    case ReceiveItem::getRegisterListSession:
    case ReceiveItem::getTagListSession:
        openListSession(request);
        break;
    case ReceiveItem::postTagConfigList:
    case ReceiveItem::putTagConfigList:
    case ReceiveItem::deleteTagConfigList:
    case ReceiveItem::putTagValueList:
        tagRequest(request);
        break;
    case ReceiveItem::getQuorvaneServerConfigProject:
        sendData(boost::json::serialize(writeProjectJson(threadList->getConfig())), request);
        break;
    case ReceiveItem::putQuorvaneServerConfigProject:
        putProject(request);
        break;
    case ReceiveItem::getVersion: {
        // The version is fixed for the life of the process: serialized once.
        static const std::string version = serializeVersion(HTTPMessage::kServerVersion);
        sendData(version, request);
        break;
    }
    default:
        // Not a kind this server knows: dropped without an answer.
        break;
    }
}

void QuorvaneServer::postNetworkItems(RequestPtr& request)
{
    auto& post = as<ReceiveItem::PostNetworkItems>(request);
    if (const int code = threadList->validatePostNetworkItems(post); code != ApiCode::ok) {
        answer(code, request);
        return;
    }
    saveThenChange(threadList->getConfigAfterPost(*post.payload), [&] { threadList->addNetworkItems(post); });
    notifyConfigSessions(ReceiveItem::postNetworkItems, post.endpointParameters);
    answer(ApiCode::ok, request);
}

void QuorvaneServer::getNetworkItem(RequestPtr& request)
{
    const int id = as<ReceiveItem::GetNetworkItem>(request).id;
    if (threadList->findThread(id).second == -1) {
        answer(ApiCode::networkItemNotFound, request);
        return;
    }
    sendData(threadList->getNetworkItem(id), request);
}

int QuorvaneServer::checkPutNetworkItem(const ReceiveItem::PutNetworkItem& request)
{
    const int id = request.id;
    const auto found = threadList->findThread(id);
    if (found.second == -1)
        return ApiCode::networkItemNotFound;
    Mbus::Slave::Thread::Thread& thread = *found.first;

    // An item keeps its kind of channel, and a device stays a device of its protocol, a gateway a
    // gateway: the thread's engine and its gateway's device list are built for them. A change of
    // channel is told as such whatever else the item changes.
    const HTTPMessage::NetworkItem current = thread.getNetworkItem(id);
    const HTTPMessage::NetworkItem& requested = *request.payload;
    if (channelKindOf(current) != channelKindOf(requested))
        return ApiCode::channelTypeMismatch;
    if (kindOf(current) != kindOf(requested))
        return ApiCode::itemTypeMismatch;

    const HTTPMessage::NetworkItem copy = requested;
    if (const int code = threadList->checkNetworkItemUnique(copy, true, id); code != ApiCode::ok)
        return code;
    if (const Mbus::Slave::Device::Device* device = thread.getSingleDevice())
        return device->id == id ? ApiCode::ok : ApiCode::deviceIdNotFound;
    if (const Mbus::Slave::Gateway::Gateway* gateway = thread.getGateway())
        return gateway->validatePutDevice(request);
    return ApiCode::ok;
}

void QuorvaneServer::putNetworkItem(RequestPtr& request)
{
    auto& put = as<ReceiveItem::PutNetworkItem>(request);
    if (const int code = checkPutNetworkItem(put); code != ApiCode::ok) {
        answer(code, request);
        return;
    }
    saveThenChange(threadList->getConfigAfterPut(put.id, *put.payload), [&] { threadList->putNetworkItem(put); });
    notifyConfigSessions(ReceiveItem::putNetworkItem, put.endpointParameters);
    answer(ApiCode::ok, request);
}

void QuorvaneServer::deleteNetworkItem(RequestPtr& request)
{
    const int id = as<ReceiveItem::DeleteNetworkItem>(request).id;
    if (threadList->findThread(id).second == -1) {
        answer(ApiCode::networkItemNotFound, request);
        return;
    }
    // Gone from the project file when answered; the item leaves the network at a later reaping,
    // once its live sessions have drained.
    saveThenChange(threadList->getConfigAfterDelete(id), [&] {
        for (const Common::ConnectionId connection : threadList->deleteNetworkItem(id))
            webServerThread->closeWebsocket(connection);
    });
    answer(ApiCode::ok, request);
}

void QuorvaneServer::deviceRequest(RequestPtr& request)
{
    const int kind = request->getEndpointOperationID();
    const int id = as<ReceiveItem::ID>(request).id;
    if (const int code = threadList->checkDeviceExists(id); code != ApiCode::ok) {
        answer(code, request);
        return;
    }
    switch (kind) {
    case ReceiveItem::getModbusBlockList:
        sendData(threadList->getModbusBlockList(id), request);
        break;
    case ReceiveItem::putRegisterList:
        threadList->putRegisterList(as<ReceiveItem::PutRegisterList>(request));
        answer(ApiCode::ok, request);
        break;
    case ReceiveItem::getTagConfigList:
        sendData(threadList->getTagConfigList(id), request);
        break;
    default:
        break;
    }
}

void QuorvaneServer::putModbusBlockList(RequestPtr& request)
{
    auto& put = as<ReceiveItem::PutModbusBlockList>(request);
    const int id = put.id;
    if (const int code = threadList->checkDeviceExists(id); code != ApiCode::ok) {
        answer(code, request);
        return;
    }
    if (Mbus::Slave::Device::Mapping::hasOverlap(HTTPMessage::toMappingConfig(*put.payload)) != 0) {
        answer(ApiCode::blockListInvalid, request);
        return;
    }
    saveThenChange(threadList->getConfigAfterDeviceChange(id,
                                                          [&](Mbus::Slave::Device::Device&, Mbus::Slave::Device::Config& record) {
                                                              record.mapping = HTTPMessage::toMappingConfig(*put.payload);
                                                          }),
                   [&] { threadList->putModbusBlockList(put); });
    notifyConfigSessions(ReceiveItem::putModbusBlockList, put.endpointParameters);
    answer(ApiCode::ok, request);
    // Answered: a failure of the snapshots is only reported.
    threadList->broadcastRegisterSnapshot(id);
    threadList->broadcastTagSnapshot(id);
}

void QuorvaneServer::openListSession(RequestPtr& request)
{
    const int kind = request->getEndpointOperationID();
    const int id = as<ReceiveItem::ID>(request).id;
    const Common::ConnectionId connection = request->connectionID;
    if (threadList->checkDeviceExists(id) != ApiCode::ok) {
        webServerThread->closeWebsocket(connection);
        return;
    }
    // A refused open (the connection has a session on the device already, for one) falls to
    // answerFailure, which closes the session and the WebSocket.
    if (kind == ReceiveItem::getRegisterListSession)
        threadList->openRegisterListSession(id, connection);
    else
        threadList->openTagListSession(id, connection);
}

void QuorvaneServer::tagRequest(RequestPtr& request)
{
    using Mbus::Slave::Device::Device;
    const int id = as<ReceiveItem::ID>(request).id;
    // The device's tags as `tagsAfter` works them out are saved, then `change` makes them so.
    const auto saveTagsThenChange = [&](const auto& tagsAfter, const std::function<void()>& change) {
        saveThenChange(threadList->getConfigAfterDeviceChange(
                           id, [&](Device& device, Mbus::Slave::Device::Config& record) { record.tags = tagsAfter(device); }),
                       change);
    };
    int code = ApiCode::ok;
    switch (request->getEndpointOperationID()) {
    case ReceiveItem::postTagConfigList: {
        auto& post = as<ReceiveItem::PostTagConfigList>(request);
        code = threadList->validatePostTagConfigs(post);
        if (code == ApiCode::ok)
            saveTagsThenChange([&](const Device& device) { return device.getTagConfigsAfterPost(*post.payload); },
                               [&] { threadList->postTagConfigs(post); });
        break;
    }
    case ReceiveItem::putTagConfigList: {
        auto& put = as<ReceiveItem::PutTagConfigList>(request);
        code = threadList->validatePutTagConfigs(put);
        if (code == ApiCode::ok)
            saveTagsThenChange([&](const Device& device) { return device.getTagConfigsAfterPut(*put.payload); },
                               [&] { threadList->putTagConfigs(put); });
        break;
    }
    case ReceiveItem::deleteTagConfigList: {
        auto& del = as<ReceiveItem::DeleteTagConfigList>(request);
        code = threadList->validateDeleteTagConfigs(del);
        if (code == ApiCode::ok)
            saveTagsThenChange([&](const Device& device) { return device.getTagConfigsAfterDelete(*del.payload); },
                               [&] { threadList->deleteTagConfigs(del); });
        break;
    }
    case ReceiveItem::putTagValueList: {
        // Tag values live in the register memory, which the project does not keep.
        auto& put = as<ReceiveItem::PutTagValueList>(request);
        code = threadList->validateTagValues(put);
        if (code == ApiCode::ok)
            threadList->putTagValues(put);
        break;
    }
    default:
        return;
    }
    answer(code, request);
}

void QuorvaneServer::putProject(RequestPtr& request)
{
    auto& put = as<ReceiveItem::PutQuorvaneServerConfigProject>(request);
    notifyConfigSessions(ReceiveItem::putQuorvaneServerConfigProject, put.endpointParameters);

    // The new network is built while the old one still runs: a thread or a gateway's device that
    // cannot be built refuses the whole project and leaves the running network as it is.
    const Mbus::Slave::Thread::ConfigList records = put.payload ? *put.payload : Mbus::Slave::Thread::ConfigList{};
    auto replacement = makeThreadList(records, parameters, taskQueue.get());
    const Mbus::Slave::Thread::ConfigList built = replacement->getConfig();
    if (itemCount(built) != itemCount(records)) {
        ServiceLog::report("project replacement refused: " + std::to_string(itemCount(records) - itemCount(built)) +
                           " of " + std::to_string(itemCount(records)) + " items could not be built");
        sendResult(ApiCode::serverError, kHttpBadRequest, std::move(request));
        return;
    }
    // Saved while the old network still runs: a save that fails leaves it running.
    configurator->saveNetworkConfig(built);

    std::unique_ptr<Mbus::Slave::ThreadList::ThreadList> previous = std::move(threadList);
    try {
        previous->stopAll();
        threadList = std::move(replacement);
        threadList->startAll();
    } catch (...) {
        reportFailure("project replacement", std::current_exception());
        // The previous network comes back as it ran, and the file with it.
        if (threadList)
            threadList->stopAll();
        threadList = std::move(previous);
        threadList->startAll();
        reportingFailure("saving the project again after a failed replacement", [&] { saveProject(); });
        sendResult(ApiCode::serverError, kHttpBadRequest, std::move(request));
        return;
    }
    previous.reset();
    answer(ApiCode::ok, request);
}

}  // namespace QuorvaneServer
