/*
 * Turns the network status tree into JSON; there is no reader here. The list conversion hands each
 * node to json::value_from, which comes back to the node conversion for every child, so the
 * recursion follows the tree to its full depth and stops at nodes without children.
 */
#include "model/NetworkStatus.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkStatusTypeProtocol& v)
{
    std::visit(
        [&jv](const auto& alternative) {
            json::object& o = jv.emplace_object();
            o["type"] = Write::enumeration(alternative.type);
            o["protocol"] = Write::enumeration(alternative.protocol);
        },
        v);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkStatusNode& v)
{
    json::object& o = jv.emplace_object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["typeProtocol"] = json::value_from(v.typeProtocol);
    o["channelStatus"] = v.channelStatus;
    o["channelStatusDescription"] = v.channelStatusDescription;
    // Created before the loop, so a node without children still writes an empty array. The
    // reference stays valid because no further key is inserted into o.
    json::array& children = o["childrenComponents"].emplace_array();
    for (const NetworkStatusNode& child : v.childrenComponents)
        children.push_back(json::value_from(child));
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkStatus& v)
{
    json::object& o = jv.emplace_object();
    json::array& list = o["list"].emplace_array();
    for (const NetworkStatusNode& node : v.list)
        list.push_back(json::value_from(node));
}

}  // namespace Common::JSONObject::HTTPMessage
