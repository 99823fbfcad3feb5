/*
 * Writes the session messages as JSON objects. Each message type has its own conversion, and the
 * variant's conversion visits the message it holds and hands it to value_from, which picks the
 * matching one.
 */
#include "model/ConfigSessionMessage.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const WebSocketMessage& v)
{
    json::object& o = jv.emplace_object();
    o["messageSequence"] = v.messageSequence;
    o["type"] = Write::enumeration(v.type);
    o["endpointOperationID"] = v.endpointOperationID;
    // Created before the loop, so a message without parameters still carries an empty array
    // instead of lacking the key.
    json::array& parameters = o["endpointParameters"].emplace_array();
    for (const std::string& parameter : v.endpointParameters)
        parameters.emplace_back(parameter);
}

void tag_invoke(json::value_from_tag, json::value& jv, const WebSocketHeartbeat& v)
{
    json::object& o = jv.emplace_object();
    o["messageSequence"] = v.messageSequence;
    o["type"] = Write::enumeration(v.type);
}

void tag_invoke(json::value_from_tag, json::value& jv, const ConfigSessionMessage& v)
{
    std::visit([&jv](const auto& alternative) { jv = json::value_from(alternative); }, v);
}

}  // namespace Common::JSONObject::HTTPMessage
