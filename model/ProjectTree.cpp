/*
 * Converts the list of channel threads to and from the nested JSON of a project. Most levels are
 * nodes that keep their own fields under "self" and nested nodes under "children"; the helpers at
 * the top build and open them. Both directions run top down through value_from and value_to: a
 * thread, its device or gateway, then a device's byte orders, mapping and tags. Each reader
 * expects the keys and nesting its writer produces, so the two must change together. Exceptions
 * from the readers travel up to readProjectJson, which turns them into a null pointer.
 */
#include "model/ProjectTree.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"
#include "model/MappingConfig.h"
#include "model/NetworkItem.h"
#include "model/TypedValue.h"

namespace json = boost::json;
namespace Read = Common::JSONObject::Read;
namespace Write = Common::JSONObject::Write;

namespace {

// Counterpart of self(): gives {"self": value}. Callers add "type" or "children" themselves where
// a node needs them.
json::value selfNode(json::value self)
{
    json::value node;
    node.emplace_object()["self"] = std::move(self);
    return node;
}

// {"children": {key: [elements...]}}
json::value listNode(const char* key, json::array elements)
{
    json::value node;
    node.emplace_object()["children"].emplace_object()[key] = std::move(elements);
    return node;
}

// The result refers into `node`, so the JSON document has to outlive it; the same holds for
// children().
const json::value& self(const json::value& node)
{
    const json::value& v = Read::at(node, "self");
    Read::object(v);
    return v;
}

const json::value& children(const json::value& node)
{
    const json::value& v = Read::at(node, "children");
    Read::object(v);
    return v;
}

// Gives the bare fields; the device writer wraps them with selfNode(). readTag() is not symmetric
// to this: it takes the whole node and opens "self" itself.
json::value writeTag(const Mbus::Slave::Device::Tag::Config& tag)
{
    json::value v;
    json::object& o = v.emplace_object();
    o["tagName"] = tag.tagName;
    o["dataType"] = Write::enumeration(tag.dataType);
    o["startingAddress"] = tag.startingAddress;
    o["registerType"] = Write::enumeration(tag.registerType);
    o["initialValue"] = json::value_from(tag.initialValue);
    return v;
}

Mbus::Slave::Device::Tag::Config readTag(const json::value& node)
{
    Read::object(node);
    const json::value& s = self(node);
    Mbus::Slave::Device::Tag::Config tag;
    tag.tagName = Read::string(Read::at(s, "tagName"));
    tag.dataType = Common::JSONObject::HTTPMessage::readDataType(Read::at(s, "dataType"));
    tag.startingAddress = Read::number<std::int32_t>(Read::at(s, "startingAddress"));
    tag.registerType = Common::JSONObject::HTTPMessage::readRegisterType(Read::at(s, "registerType"));
    tag.initialValue = json::value_to<Common::JSONObject::HTTPMessage::TypedValue>(Read::at(s, "initialValue"));
    return tag;
}

// The node is {"self": {the four prefixes}, "children": {"blockList": [...]}}, and each block is
// again wrapped in its own "self".
json::value writeMapping(const Mbus::Slave::Device::Mapping::Config& mapping)
{
    json::value prefixes;
    json::object& p = prefixes.emplace_object();
    p["prefixCoil"] = mapping.prefixCoil;
    p["prefixDiscreteInput"] = mapping.prefixDiscreteInput;
    p["prefixAnalogInput"] = mapping.prefixAnalogInput;
    p["prefixHolding"] = mapping.prefixHolding;

    json::array blocks;
    for (const auto& block : mapping.blocks)
        blocks.push_back(selfNode(json::value_from(block)));

    // The content of prefixes moves away here and p refers into it, so further prefixes must be
    // added above this step.
    json::value node = selfNode(std::move(prefixes));
    // The array sits directly under "children", without the extra level that listNode() puts
    // around the tag list.
    node.as_object()["children"].emplace_object()["blockList"] = std::move(blocks);
    return node;
}

Mbus::Slave::Device::Mapping::Config readMapping(const json::value& node)
{
    Read::object(node);
    const json::value& s = self(node);
    Mbus::Slave::Device::Mapping::Config mapping;
    mapping.prefixCoil = Read::number<std::int32_t>(Read::at(s, "prefixCoil"));
    mapping.prefixDiscreteInput = Read::number<std::int32_t>(Read::at(s, "prefixDiscreteInput"));
    mapping.prefixAnalogInput = Read::number<std::int32_t>(Read::at(s, "prefixAnalogInput"));
    mapping.prefixHolding = Read::number<std::int32_t>(Read::at(s, "prefixHolding"));
    // Each element is a node, not a bare block: the lambda opens its "self" before the conversion
    // to Block.
    mapping.blocks = Read::list<Mbus::Slave::Device::Mapping::Block>(
        Read::at(children(node), "blockList"), [](const json::value& blockNode) {
            Read::object(blockNode);
            return json::value_to<Mbus::Slave::Device::Mapping::Block>(self(blockNode));
        });
    return mapping;
}

// Fetches "self" with Read::at alone and leaves judging its content to the ByteOrder conversion.
Common::JSONObject::HTTPMessage::ByteOrder readByteOrderNode(const json::value& node)
{
    Read::object(node);
    return json::value_to<Common::JSONObject::HTTPMessage::ByteOrder>(Read::at(node, "self"));
}

}  // namespace

namespace Mbus::Slave::Device {

void tag_invoke(json::value_from_tag, json::value& jv, const Config& v)
{
    json::object& o = jv.emplace_object();
    o["type"] = Write::enumeration(v.type);

    json::object& s = o["self"].emplace_object();
    s["name"] = v.name;
    s["protocol"] = Write::enumeration(v.protocol);
    s["slaveAddress"] = v.slaveAddress;
    s["registerAddressOffset"] = v.registerAddressOffset;

    json::array tags;
    for (const auto& tag : v.tags)
        tags.push_back(selfNode(writeTag(tag)));

    // s must not be used from here on: inserting "children" into o may relocate the members of o
    // and leave s dangling.
    json::object& c = o["children"].emplace_object();
    c["integerByteOrder"] = selfNode(json::value_from(v.integerByteOrder));
    c["floatByteOrder"] = selfNode(json::value_from(v.floatByteOrder));
    c["mapping"] = writeMapping(v.mapping);
    // The key appears twice, once for the node and once for the array within: "tagList":
    // {"children": {"tagList": [...]}}. The reader descends through both.
    c["tagList"] = listNode("tagList", std::move(tags));
}

Config tag_invoke(json::value_to_tag<Config>, const json::value& jv)
{
    using namespace Common::JSONObject::HTTPMessage;
    Read::object(jv);
    Config v;
    // Stored as read. Whether a node is a device at all was settled by the caller, which picked
    // this conversion.
    v.type = readNetworkItemType(Read::at(jv, "type"));

    const json::value& s = self(jv);
    v.name = Read::string(Read::at(s, "name"));
    v.protocol = readDeviceProtocol(Read::at(s, "protocol"));
    v.slaveAddress = Read::number<std::int32_t>(Read::at(s, "slaveAddress"));
    v.registerAddressOffset = Read::number<std::int32_t>(Read::at(s, "registerAddressOffset"));

    const json::value& c = children(jv);
    v.integerByteOrder = readByteOrderNode(Read::at(c, "integerByteOrder"));
    v.floatByteOrder = readByteOrderNode(Read::at(c, "floatByteOrder"));
    v.mapping = readMapping(Read::at(c, "mapping"));
    // The outer "tagList" is a node, so its "children" must be opened before the array of the same
    // name can be read.
    const json::value& tagList = Read::at(c, "tagList");
    Read::object(tagList);
    v.tags = Read::list<Tag::Config>(Read::at(children(tagList), "tagList"), &readTag);
    return v;
}

}  // namespace Mbus::Slave::Device

namespace Mbus::Slave::Gateway {

void tag_invoke(json::value_from_tag, json::value& jv, const Config& v)
{
    json::object& o = jv.emplace_object();
    o["type"] = Write::enumeration(v.type);
    json::object& s = o["self"].emplace_object();
    s["name"] = v.name;
    s["protocol"] = Write::enumeration(v.protocol);
    // Unlike the tag list, the devices have no node of their own around the array. Each element is
    // a full device node with "type", "self" and "children", as the device conversion writes it.
    json::array& devices = o["children"].emplace_object()["mbusSlaveDeviceList"].emplace_array();
    for (const auto& device : v.devices)
        devices.push_back(json::value_from(device));
}

Config tag_invoke(json::value_to_tag<Config>, const json::value& jv)
{
    using namespace Common::JSONObject::HTTPMessage;
    Read::object(jv);
    Config v;
    v.type = readNetworkItemType(Read::at(jv, "type"));
    const json::value& s = self(jv);
    v.name = Read::string(Read::at(s, "name"));
    v.protocol = readGatewayProtocol(Read::at(s, "protocol"));
    // Every element is a device node, whatever its "type" says.
    v.devices = Read::list<Device::Config>(Read::at(children(jv), "mbusSlaveDeviceList"));
    return v;
}

}  // namespace Mbus::Slave::Gateway

namespace Mbus::Slave::Thread {

void tag_invoke(json::value_from_tag, json::value& jv, const Config& v)
{
    json::object& o = jv.emplace_object();
    // The channel is stored with the thread and not with the device or gateway, whose nodes have
    // no channel key.
    o["self"].emplace_object()["channel"] = json::value_from(v.channel);
    json::object& c = o["children"].emplace_object();
    // The alternative held decides the node, not any "type" value inside it.
    std::visit([&c](const auto& item) { c["networkItem"] = json::value_from(item); }, v.item);
}

Config tag_invoke(json::value_to_tag<Config>, const json::value& jv)
{
    Read::object(jv);
    Config v;
    v.channel = json::value_to<Common::JSONObject::HTTPMessage::Channel>(Read::at(self(jv), "channel"));
    const json::value& item = Read::at(children(jv), "networkItem");
    Read::object(item);
    // "type" is looked at here to choose the conversion, 0 for a device and 1 for a gateway, and
    // then read again by that conversion into the item's own field. Another number ends in
    // throwWrongDataType().
    switch (Read::selector(item, "type")) {
    case 0: v.assignItem(json::value_to<Device::Config>(item)); break;
    case 1: v.assignItem(json::value_to<Gateway::Config>(item)); break;
    default: Read::throwWrongDataType();
    }
    return v;
}

}  // namespace Mbus::Slave::Thread

namespace Common::JSONObject {

// Gives {"mbusSlaveThreadList": {"children": {"mbusSlaveThreadList": [...]}}}, with the threads in
// list order. The outer "children" is missing on purpose of nesting: writeProjectJson() adds it.
json::value writeProjectTree(const Mbus::Slave::Thread::ConfigList& threads)
{
    json::array nodes;
    nodes.reserve(threads.size());
    for (const auto& thread : threads)
        nodes.push_back(json::value_from(thread));
    json::value tree;
    tree.emplace_object()["mbusSlaveThreadList"] = listNode("mbusSlaveThreadList", std::move(nodes));
    return tree;
}

// Takes the complete root, including the "children" level that writeProjectTree() does not write,
// so it reads the output of writeProjectJson() and not that of writeProjectTree().
Mbus::Slave::Thread::ConfigList readProjectTree(const json::value& root)
{
    Read::object(root);
    const json::value& threadList = Read::at(children(root), "mbusSlaveThreadList");
    Read::object(threadList);
    return Read::list<Mbus::Slave::Thread::Config>(Read::at(children(threadList), "mbusSlaveThreadList"));
}

}  // namespace Common::JSONObject

namespace QuorvaneServer {

json::value writeProjectJson(const Mbus::Slave::Thread::ConfigList& threads)
{
    json::value root;
    root.emplace_object()["children"] = Common::JSONObject::writeProjectTree(threads);
    return root;
}

// The caller owns the list and must test for null before use. Null carries no reason, since every
// exception is swallowed, a failed allocation as well as unsuitable JSON. A list is handed over
// only when the whole tree was read, never a partial one.
std::unique_ptr<Mbus::Slave::Thread::ConfigList> readProjectJson(const json::value& root)
{
    try {
        return std::make_unique<Mbus::Slave::Thread::ConfigList>(Common::JSONObject::readProjectTree(root));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace QuorvaneServer
