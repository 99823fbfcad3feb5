#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "model/NetworkEnumerations.h"

// The network status tree of GET "/api/network".
namespace Common::JSONObject::HTTPMessage {

// The kind of a device node.
struct NetworkStatusDeviceTypeProtocol {
    Mbus::Slave::NetworkItemType type = Mbus::Slave::NetworkItemType::device;
    Mbus::Slave::DeviceProtocol protocol = Mbus::Slave::DeviceProtocol::modbusASCII;

    bool operator==(const NetworkStatusDeviceTypeProtocol&) const = default;
};

// The kind of a gateway node.
struct NetworkStatusGatewayTypeProtocol {
    Mbus::Slave::NetworkItemType type = Mbus::Slave::NetworkItemType::gateway;
    Mbus::Slave::GatewayProtocol protocol = Mbus::Slave::GatewayProtocol::MBTCP_MBASCII;

    bool operator==(const NetworkStatusGatewayTypeProtocol&) const = default;
};

using NetworkStatusTypeProtocol = std::variant<NetworkStatusDeviceTypeProtocol, NetworkStatusGatewayTypeProtocol>;

// Values of NetworkStatusNode::channelStatus.
enum class ChannelStatus : std::int32_t {
    running = 0,
    notRunning = 1,
    error = 2,
};

// The status of one network item, with a gateway's devices as children.
struct NetworkStatusNode {
    std::int32_t id = 0;
    std::string name;
    NetworkStatusTypeProtocol typeProtocol;
    // A ChannelStatus value: 0 running without error, 1 not running, 2 the channel reports an error.
    std::int32_t channelStatus = 0;
    std::string channelStatusDescription;
    std::vector<NetworkStatusNode> childrenComponents;

    bool operator==(const NetworkStatusNode&) const = default;
};

// One node per channel thread, in the channel list's order.
struct NetworkStatus {
    std::vector<NetworkStatusNode> list;

    bool operator==(const NetworkStatus&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkStatusTypeProtocol& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkStatusNode& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkStatus& v);

}  // namespace Common::JSONObject::HTTPMessage
