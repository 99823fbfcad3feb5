#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ConnectionId.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "model/ThreadConfig.h"

// Request objects: one accepted REST or WebSocket session request on its way from the web-server
// thread to the service thread, with its kind, method, connection, path identifier and parsed body.
namespace Common::ReceiveItem {

// The request kind; also the "endpointOperationID" of configuration-change notifications.
enum EndpointOperationID : int {
    getConfigSession = 2,
    getNetwork = 3,
    postNetworkItems = 4,
    getNetworkItem = 5,
    putNetworkItem = 6,
    deleteNetworkItem = 7,
    getModbusBlockList = 8,
    putModbusBlockList = 9,
    getRegisterListSession = 10,
    putRegisterList = 11,
    getTagConfigList = 12,
    postTagConfigList = 13,
    putTagConfigList = 14,
    deleteTagConfigList = 15,
    getTagListSession = 16,
    putTagValueList = 17,
    getQuorvaneServerConfigProject = 18,
    putQuorvaneServerConfigProject = 19,
    getVersion = 23,
};

enum HTTPMethod : int {
    httpGet = 0,
    httpPut = 1,
    httpPost = 2,
    httpDelete = 3,
};

// Abstract base of every request object.
class ReceiveItem {
public:
    explicit ReceiveItem(Common::ConnectionId connectionID) : connectionID(connectionID) {}
    ReceiveItem(const ReceiveItem&) = delete;
    ReceiveItem& operator=(const ReceiveItem&) = delete;

    virtual int getEndpointOperationID() const = 0;
    virtual int getHTTPMethod() const = 0;
    virtual ~ReceiveItem() = default;

    // The connection to be answered; for session requests also the WebSocket of the session.
    Common::ConnectionId connectionID;
    // The request's parameters as text, passed on in configuration-change notifications.
    std::vector<std::string> endpointParameters;
};

// A request whose path names a network item or a device.
class ID : public ReceiveItem {
public:
    ID(Common::ConnectionId connectionID, std::int32_t id) : ReceiveItem(connectionID), id(id) {}

    std::int32_t id;
};

namespace detail {

// The kind and method of a request class, as constants.
template <class Base, EndpointOperationID Kind, HTTPMethod Method>
class Kinded : public Base {
public:
    using Base::Base;

    int getEndpointOperationID() const override { return Kind; }
    int getHTTPMethod() const override { return Method; }
};

// A request that owns its parsed body. Those whose body the service thread keeps or changes while
// the request is still needed for the reply offer a deep copy of it.
template <class Base, EndpointOperationID Kind, HTTPMethod Method, class Payload, bool Copyable>
class Carrying : public Kinded<Base, Kind, Method> {
public:
    template <class... BaseArgs>
    explicit Carrying(std::unique_ptr<Payload> payload, BaseArgs... baseArgs)
        : Kinded<Base, Kind, Method>(baseArgs...), payload(std::move(payload))
    {
    }

    std::unique_ptr<Payload> copyPayload() const
        requires Copyable
    {
        return std::make_unique<Payload>(*payload);
    }

    std::unique_ptr<Payload> payload;
};

}  // namespace detail

// GET "/api/configSession": opens a configuration session on the WebSocket.
class GetConfigSession final : public detail::Kinded<ReceiveItem, getConfigSession, httpGet> {
public:
    using Kinded::Kinded;
};

// GET "/api/network": the network status tree.
class GetNetwork final : public detail::Kinded<ReceiveItem, getNetwork, httpGet> {
public:
    using Kinded::Kinded;
};

// POST "/api/network": adds network items.
class PostNetworkItems final
    : public detail::Carrying<ReceiveItem, postNetworkItems, httpPost, JSONObject::HTTPMessage::NetworkItemList, true> {
public:
    PostNetworkItems(Common::ConnectionId connectionID, std::unique_ptr<JSONObject::HTTPMessage::NetworkItemList> payload)
        : Carrying(std::move(payload), connectionID)
    {
    }
};

// GET "/api/network/*": one network item.
class GetNetworkItem final : public detail::Kinded<ID, getNetworkItem, httpGet> {
public:
    using Kinded::Kinded;
};

// PUT "/api/network/*": replaces one network item.
class PutNetworkItem final
    : public detail::Carrying<ID, putNetworkItem, httpPut, JSONObject::HTTPMessage::NetworkItem, false> {
public:
    PutNetworkItem(Common::ConnectionId connectionID, std::int32_t id,
                   std::unique_ptr<JSONObject::HTTPMessage::NetworkItem> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// DELETE "/api/network/*": removes one network item.
class DeleteNetworkItem final : public detail::Kinded<ID, deleteNetworkItem, httpDelete> {
public:
    using Kinded::Kinded;
};

// GET "/api/devices/*/modbusBlockList": a device's blocks and prefixes.
class GetModbusBlockList final : public detail::Kinded<ID, getModbusBlockList, httpGet> {
public:
    using Kinded::Kinded;
};

// PUT "/api/devices/*/modbusBlockList": replaces a device's blocks and prefixes.
class PutModbusBlockList final
    : public detail::Carrying<ID, putModbusBlockList, httpPut, JSONObject::HTTPMessage::ModbusBlockList, true> {
public:
    PutModbusBlockList(Common::ConnectionId connectionID, std::int32_t id,
                       std::unique_ptr<JSONObject::HTTPMessage::ModbusBlockList> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// GET "/api/devices/*/registerListSession": opens a live register session.
class GetRegisterListSession final : public detail::Kinded<ID, getRegisterListSession, httpGet> {
public:
    using Kinded::Kinded;
};

// PUT "/api/devices/*/registerList": writes register values.
class PutRegisterList final
    : public detail::Carrying<ID, putRegisterList, httpPut, std::vector<JSONObject::HTTPMessage::RegisterList>, false> {
public:
    PutRegisterList(Common::ConnectionId connectionID, std::int32_t id,
                    std::unique_ptr<std::vector<JSONObject::HTTPMessage::RegisterList>> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// GET "/api/devices/*/tagConfigList": a device's tags.
class GetTagConfigList final : public detail::Kinded<ID, getTagConfigList, httpGet> {
public:
    using Kinded::Kinded;
};

// POST "/api/devices/*/tagConfigList": adds tags.
class PostTagConfigList final
    : public detail::Carrying<ID, postTagConfigList, httpPost, JSONObject::HTTPMessage::TagConfigList, true> {
public:
    PostTagConfigList(Common::ConnectionId connectionID, std::int32_t id,
                      std::unique_ptr<JSONObject::HTTPMessage::TagConfigList> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// PUT "/api/devices/*/tagConfigList": changes tags.
class PutTagConfigList final
    : public detail::Carrying<ID, putTagConfigList, httpPut, JSONObject::HTTPMessage::TagConfigWithIDList, true> {
public:
    PutTagConfigList(Common::ConnectionId connectionID, std::int32_t id,
                     std::unique_ptr<JSONObject::HTTPMessage::TagConfigWithIDList> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// DELETE "/api/devices/*/tagConfigList": removes tags by identifier.
class DeleteTagConfigList final
    : public detail::Carrying<ID, deleteTagConfigList, httpDelete, JSONObject::HTTPMessage::TagIdList, true> {
public:
    DeleteTagConfigList(Common::ConnectionId connectionID, std::int32_t id,
                        std::unique_ptr<JSONObject::HTTPMessage::TagIdList> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// GET "/api/devices/*/tagListSession": opens a live tag session.
class GetTagListSession final : public detail::Kinded<ID, getTagListSession, httpGet> {
public:
    using Kinded::Kinded;
};

// PUT "/api/devices/*/tagValueList": writes tag values.
class PutTagValueList final
    : public detail::Carrying<ID, putTagValueList, httpPut, JSONObject::HTTPMessage::TagIDValuePairList, true> {
public:
    PutTagValueList(Common::ConnectionId connectionID, std::int32_t id,
                    std::unique_ptr<JSONObject::HTTPMessage::TagIDValuePairList> payload)
        : Carrying(std::move(payload), connectionID, id)
    {
    }
};

// GET "/api/quorvaneServerConfigProject": the whole project.
class GetQuorvaneServerConfigProject final
    : public detail::Kinded<ReceiveItem, getQuorvaneServerConfigProject, httpGet> {
public:
    using Kinded::Kinded;
};

// PUT "/api/quorvaneServerConfigProject": replaces the whole project. The payload is absent when
// the request body was empty.
class PutQuorvaneServerConfigProject final
    : public detail::Carrying<ReceiveItem, putQuorvaneServerConfigProject, httpPut, Mbus::Slave::Thread::ConfigList,
                              false> {
public:
    PutQuorvaneServerConfigProject(Common::ConnectionId connectionID,
                                   std::unique_ptr<Mbus::Slave::Thread::ConfigList> payload)
        : Carrying(std::move(payload), connectionID)
    {
    }
};

// GET "/api/version": the version body.
class GetVersion final : public detail::Kinded<ReceiveItem, getVersion, httpGet> {
public:
    using Kinded::Kinded;
};

}  // namespace Common::ReceiveItem
