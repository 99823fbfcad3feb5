#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <memory>

#include "model/DeviceConfig.h"
#include "model/GatewayConfig.h"
#include "model/ThreadConfig.h"

// The project tree: the JSON form of the whole network, for the project file and the project
// GET and PUT bodies. A node keeps its own values under "self" and the nodes below it under
// "children".
namespace Mbus::Slave::Thread {
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Config& v);
Config tag_invoke(boost::json::value_to_tag<Config>, const boost::json::value& jv);
}  // namespace Mbus::Slave::Thread

namespace Mbus::Slave::Device {
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Config& v);
Config tag_invoke(boost::json::value_to_tag<Config>, const boost::json::value& jv);
}  // namespace Mbus::Slave::Device

namespace Mbus::Slave::Gateway {
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Config& v);
Config tag_invoke(boost::json::value_to_tag<Config>, const boost::json::value& jv);
}  // namespace Mbus::Slave::Gateway

namespace Common::JSONObject {

// {"mbusSlaveThreadList": thread-list node}: the value under the root's "children".
boost::json::value writeProjectTree(const Mbus::Slave::Thread::ConfigList& threads);

// The records of a root; throws on the first failure.
Mbus::Slave::Thread::ConfigList readProjectTree(const boost::json::value& root);

}  // namespace Common::JSONObject

namespace QuorvaneServer {

// The root {"children": ...} of the tree of `threads`.
boost::json::value writeProjectJson(const Mbus::Slave::Thread::ConfigList& threads);

// The records of a root, or nothing when the value is not a valid root.
std::unique_ptr<Mbus::Slave::Thread::ConfigList> readProjectJson(const boost::json::value& root);

}  // namespace QuorvaneServer
