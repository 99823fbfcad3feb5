#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// Messages sent to the WebSocket of every configuration session.
namespace Common::JSONObject::HTTPMessage {

enum class WebSocketMessageType : std::int32_t {
    notification = 0,
    heartbeat = 1,
};

// A notification that the configuration changed.
struct WebSocketMessage {
    std::int32_t messageSequence = 0;
    WebSocketMessageType type = WebSocketMessageType::notification;
    // A request kind of Common::ReceiveItem::EndpointOperationID.
    std::int32_t endpointOperationID = 0;
    std::vector<std::string> endpointParameters;

    bool operator==(const WebSocketMessage&) const = default;
};

// A sign of life sent to every configuration session.
struct WebSocketHeartbeat {
    std::int32_t messageSequence = 0;
    WebSocketMessageType type = WebSocketMessageType::heartbeat;

    bool operator==(const WebSocketHeartbeat&) const = default;
};

// A notification or a heartbeat.
using ConfigSessionMessage = std::variant<WebSocketMessage, WebSocketHeartbeat>;

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const WebSocketMessage& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const WebSocketHeartbeat& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ConfigSessionMessage& v);

}  // namespace Common::JSONObject::HTTPMessage
