/*
 * Converts network items, their channels and byte orders between JSON and nested variants. Reading
 * descends by selectors: "type" chooses device or gateway, "protocol" chooses the alternative
 * within it, and the channel's own "type" chooses the channel. Writing takes the same path by
 * visiting the alternative held at each level. The selectors are read without a range check, so an
 * unknown one fails with code 41, while other enumerated fields out of range fail with code 52.
 * The first failure throws and ends the whole read.
 */
#include "model/NetworkItem.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;
namespace Read = Common::JSONObject::Read;
namespace Write = Common::JSONObject::Write;
using Mbus::Slave::ChannelType;
using Mbus::Slave::DeviceProtocol;
using Mbus::Slave::GatewayProtocol;
using Mbus::Slave::NetworkItemType;

// ---- enumerations

NetworkItemType readNetworkItemType(const json::value& jv)
{
    return Read::enumeration<NetworkItemType>(jv, Read::inRange(0, 1));
}

DeviceProtocol readDeviceProtocol(const json::value& jv)
{
    return Read::enumeration<DeviceProtocol>(jv, Read::inRange(0, 2));
}

GatewayProtocol readGatewayProtocol(const json::value& jv)
{
    // Narrower than for devices: protocol 2 is accepted there and refused here.
    return Read::enumeration<GatewayProtocol>(jv, Read::inRange(0, 1));
}

ChannelType readChannelType(const json::value& jv)
{
    return Read::enumeration<ChannelType>(jv, Read::inRange(0, 4));
}

std::int32_t readBaudRate(const json::value& jv)
{
    // The allowed rates have gaps, so a range test would not do: 9600 passes, 9601 fails with code
    // 52. The array is static so that the lambda can use it without a capture.
    static constexpr std::array<std::int32_t, 14> rates = {110,   300,   600,   1200,  2400,   4800,   9600,
                                                           14400, 19200, 38400, 57600, 115200, 128000, 256000};
    return Read::enumeration<std::int32_t>(
        jv, [](std::int32_t n) { return std::find(rates.begin(), rates.end(), n) != rates.end(); });
}

std::int32_t readDataBits(const json::value& jv)
{
    // The result stays a plain integer; only the test of allowed values is borrowed from the
    // enumerations.
    return Read::enumeration<std::int32_t>(jv, Read::inRange(7, 8));
}

std::int32_t readStopBits(const json::value& jv)
{
    return Read::enumeration<std::int32_t>(jv, Read::inRange(1, 2));
}

std::int32_t readParity(const json::value& jv)
{
    return Read::enumeration<std::int32_t>(jv, Read::inRange(0, 2));
}

std::int32_t readByteOrderField(const json::value& jv)
{
    // One test serves all four fields of a byte order.
    return Read::enumeration<std::int32_t>(jv, Read::inRange(0, 1));
}

std::int32_t readRegisterListSource(const json::value& jv)
{
    return Read::enumeration<std::int32_t>(jv, Read::inRange(0, 1));
}

// ---- byte order

void tag_invoke(json::value_from_tag, json::value& jv, const ByteOrder& v)
{
    json::object& o = jv.emplace_object();
    o["bitOrder"] = v.bitOrder;
    o["byteOrder"] = v.byteOrder;
    o["wordOrder"] = v.wordOrder;
    o["doubleWordOrder"] = v.doubleWordOrder;
}

ByteOrder tag_invoke(json::value_to_tag<ByteOrder>, const json::value& jv)
{
    Read::object(jv);
    ByteOrder v;
    v.bitOrder = readByteOrderField(Read::at(jv, "bitOrder"));
    v.byteOrder = readByteOrderField(Read::at(jv, "byteOrder"));
    v.wordOrder = readByteOrderField(Read::at(jv, "wordOrder"));
    v.doubleWordOrder = readByteOrderField(Read::at(jv, "doubleWordOrder"));
    return v;
}

// ---- channels

ChannelType getChannelType(const Channel& channel)
{
    // One generic lambda covers all the channel types, so each alternative must have a member
    // named type.
    return std::visit([](const auto& alternative) { return alternative.type; }, channel);
}

void tag_invoke(json::value_from_tag, json::value& jv, const ChannelParentGateway& v)
{
    json::object& o = jv.emplace_object();
    o["type"] = Write::enumeration(v.type);
    o["parentGatewayId"] = v.parentGatewayId;
}

ChannelParentGateway tag_invoke(json::value_to_tag<ChannelParentGateway>, const json::value& jv)
{
    Read::object(jv);
    ChannelParentGateway v;
    v.type = readChannelType(Read::at(jv, "type"));
    v.parentGatewayId = Read::number<std::int32_t>(Read::at(jv, "parentGatewayId"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const ChannelTCP& v)
{
    json::object& o = jv.emplace_object();
    o["type"] = Write::enumeration(v.type);
    o["ipAddress"] = v.ipAddress;
    // Widened to an unsigned 64-bit integer, the kind in which JSON values hold unsigned numbers.
    o["port"] = static_cast<std::uint64_t>(v.port);
}

ChannelTCP tag_invoke(json::value_to_tag<ChannelTCP>, const json::value& jv)
{
    Read::object(jv);
    ChannelTCP v;
    v.type = readChannelType(Read::at(jv, "type"));
    v.ipAddress = Read::string(Read::at(jv, "ipAddress"));
    // The 16-bit target sets the range: 65535 passes, 65536 and -1 fail as not exact.
    v.port = Read::number<std::uint16_t>(Read::at(jv, "port"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const ChannelSerial& v)
{
    json::object& o = jv.emplace_object();
    // Taken from the field and not fixed, because one structure serves types 2, 3 and 4; a channel
    // of type 3 must go out as 3.
    o["type"] = Write::enumeration(v.type);
    o["commPort"] = v.commPort;
    o["baudRate"] = v.baudRate;
    o["dataBits"] = v.dataBits;
    o["stopBits"] = v.stopBits;
    o["parity"] = v.parity;
}

ChannelSerial tag_invoke(json::value_to_tag<ChannelSerial>, const json::value& jv)
{
    Read::object(jv);
    ChannelSerial v;
    // Stored as read, which keeps types 2, 3 and 4 apart after they have all become a
    // ChannelSerial.
    v.type = readChannelType(Read::at(jv, "type"));
    v.commPort = Read::string(Read::at(jv, "commPort"));
    v.baudRate = readBaudRate(Read::at(jv, "baudRate"));
    v.dataBits = readDataBits(Read::at(jv, "dataBits"));
    v.stopBits = readStopBits(Read::at(jv, "stopBits"));
    v.parity = readParity(Read::at(jv, "parity"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Channel& v)
{
    // value_from gets the alternative and not the variant, so the call reaches that type's own
    // conversion and does not come back here.
    std::visit([&jv](const auto& alternative) { jv = json::value_from(alternative); }, v);
}

Channel tag_invoke(json::value_to_tag<Channel>, const json::value& jv)
{
    Read::object(jv);
    // The number only picks the structure, whose reader then reads "type" again and stores it.
    // Type 7 ends in the throw below with code 41 and never reaches the range check in
    // readChannelType.
    switch (Read::selector(jv, "type")) {
    case 0: return json::value_to<ChannelParentGateway>(jv);
    case 1: return json::value_to<ChannelTCP>(jv);
    case 2:
    case 3:
    case 4: return json::value_to<ChannelSerial>(jv);
    }
    Read::throwWrongDataType();
}

// ---- devices

namespace {

// The keys shared by every device item, up to "registerAddressOffset" and the optional holders.
template <class Device>
void writeDeviceFields(json::object& o, const Device& v)
{
    o["name"] = v.name;
    o["type"] = Write::enumeration(v.type);
    o["channel"] = json::value_from(v.channel);
    o["protocol"] = Write::enumeration(v.protocol);
    o["integerByteOrder"] = json::value_from(v.integerByteOrder);
    o["floatByteOrder"] = json::value_from(v.floatByteOrder);
    o["registerAddressOffset"] = v.registerAddressOffset;
    // The two optional keys are written only when set, so that an item without them reads back as
    // unset and not as holding 0.
    if (v.registerListSource.isSet())
        o["registerListSource"] = v.registerListSource.value();
    if (v.registerListSourceID.isSet())
        o["registerListSourceID"] = v.registerListSourceID.value();
}

template <class Device>
void readDeviceFields(const json::value& jv, Device& v)
{
    // Kept for the optional keys below: if_contains gives a null pointer for an absent key, where
    // Read::at would throw.
    const json::object& o = Read::object(jv);
    v.name = Read::string(Read::at(jv, "name"));
    v.type = readNetworkItemType(Read::at(jv, "type"));
    v.channel = json::value_to<Channel>(Read::at(jv, "channel"));
    v.protocol = readDeviceProtocol(Read::at(jv, "protocol"));
    v.integerByteOrder = json::value_to<ByteOrder>(Read::at(jv, "integerByteOrder"));
    v.floatByteOrder = json::value_to<ByteOrder>(Read::at(jv, "floatByteOrder"));
    v.registerAddressOffset = Read::number<std::int32_t>(Read::at(jv, "registerAddressOffset"));
    // An absent key leaves the holder as it was. A key that is present must hold a valid number,
    // so JSON null is an error and does not mean unset.
    if (const json::value* source = o.if_contains("registerListSource"))
        v.registerListSource.set(readRegisterListSource(*source));
    if (const json::value* sourceId = o.if_contains("registerListSourceID"))
        v.registerListSourceID.set(Read::number<std::int32_t>(*sourceId));
}

template <DeviceProtocol P>
void writeSerialDevice(json::value& jv, const NetworkItemDeviceSerial<P>& v)
{
    json::object& o = jv.emplace_object();
    // The shared fields go into the object first, so "slaveAddress" is added after them.
    writeDeviceFields(o, v);
    o["slaveAddress"] = v.slaveAddress;
}

template <DeviceProtocol P>
NetworkItemDeviceSerial<P> readSerialDevice(const json::value& jv)
{
    NetworkItemDeviceSerial<P> v;
    readDeviceFields(jv, v);
    // Required for ASCII and RTU alike. Any signed 32-bit number is taken here; no address range
    // is tested.
    v.slaveAddress = Read::number<std::int32_t>(Read::at(jv, "slaveAddress"));
    return v;
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemDeviceASCII& v)
{
    writeSerialDevice(jv, v);
}

NetworkItemDeviceASCII tag_invoke(json::value_to_tag<NetworkItemDeviceASCII>, const json::value& jv)
{
    // The template argument fixes the result type only; the protocol field is still filled from
    // the JSON. The two agree when the call comes from the reader of NetworkItemDevice, which
    // chose this type by the same key.
    return readSerialDevice<DeviceProtocol::modbusASCII>(jv);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemDeviceRTU& v)
{
    writeSerialDevice(jv, v);
}

NetworkItemDeviceRTU tag_invoke(json::value_to_tag<NetworkItemDeviceRTU>, const json::value& jv)
{
    return readSerialDevice<DeviceProtocol::modbusRTU>(jv);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemDeviceTCP& v)
{
    // A TCP device has no "slaveAddress" key, so the shared fields are the whole object.
    writeDeviceFields(jv.emplace_object(), v);
}

NetworkItemDeviceTCP tag_invoke(json::value_to_tag<NetworkItemDeviceTCP>, const json::value& jv)
{
    NetworkItemDeviceTCP v;
    // A "slaveAddress" in the JSON is not looked at and causes no error.
    readDeviceFields(jv, v);
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemDevice& v)
{
    std::visit([&jv](const auto& alternative) { jv = json::value_from(alternative); }, v);
}

NetworkItemDevice tag_invoke(json::value_to_tag<NetworkItemDevice>, const json::value& jv)
{
    Read::object(jv);
    // Protocol 1, for example, leads to NetworkItemDeviceRTU and so makes "slaveAddress" a
    // required key. An unknown protocol leaves the switch and fails with code 41.
    switch (Read::selector(jv, "protocol")) {
    case 0: return json::value_to<NetworkItemDeviceASCII>(jv);
    case 1: return json::value_to<NetworkItemDeviceRTU>(jv);
    case 2: return json::value_to<NetworkItemDeviceTCP>(jv);
    }
    Read::throwWrongDataType();
}

// ---- gateways

namespace {

template <GatewayProtocol P>
void writeGateway(json::value& jv, const NetworkItemGatewayOf<P>& v)
{
    // A gateway has neither byte orders nor an address offset, so it does not share the writer of
    // the device fields.
    json::object& o = jv.emplace_object();
    o["name"] = v.name;
    o["type"] = Write::enumeration(v.type);
    o["channel"] = json::value_from(v.channel);
    o["protocol"] = Write::enumeration(v.protocol);
}

template <GatewayProtocol P>
NetworkItemGatewayOf<P> readGateway(const json::value& jv)
{
    Read::object(jv);
    NetworkItemGatewayOf<P> v;
    // All four keys are required. When several are bad, the order of these lines decides which
    // error is reported.
    v.name = Read::string(Read::at(jv, "name"));
    v.type = readNetworkItemType(Read::at(jv, "type"));
    v.channel = json::value_to<Channel>(Read::at(jv, "channel"));
    v.protocol = readGatewayProtocol(Read::at(jv, "protocol"));
    return v;
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemGatewayMBTCP_MBASCII& v)
{
    writeGateway(jv, v);
}

NetworkItemGatewayMBTCP_MBASCII tag_invoke(json::value_to_tag<NetworkItemGatewayMBTCP_MBASCII>, const json::value& jv)
{
    return readGateway<GatewayProtocol::MBTCP_MBASCII>(jv);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemGatewayMBTCP_MBRTU& v)
{
    writeGateway(jv, v);
}

NetworkItemGatewayMBTCP_MBRTU tag_invoke(json::value_to_tag<NetworkItemGatewayMBTCP_MBRTU>, const json::value& jv)
{
    return readGateway<GatewayProtocol::MBTCP_MBRTU>(jv);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItemGateway& v)
{
    std::visit([&jv](const auto& alternative) { jv = json::value_from(alternative); }, v);
}

NetworkItemGateway tag_invoke(json::value_to_tag<NetworkItemGateway>, const json::value& jv)
{
    Read::object(jv);
    // Protocol 2 is good for a device but has no case here, so a gateway item with it fails with
    // code 41.
    switch (Read::selector(jv, "protocol")) {
    case 0: return json::value_to<NetworkItemGatewayMBTCP_MBASCII>(jv);
    case 1: return json::value_to<NetworkItemGatewayMBTCP_MBRTU>(jv);
    }
    Read::throwWrongDataType();
}

// ---- items and the list

const std::string& getName(const NetworkItem& item)
{
    // Two visits are needed because the item is a variant of variants: the outer one finds device
    // or gateway, the inner one the protocol's type. Both lambdas state a reference as their
    // return type; without it they would return copies, and the function would hand out a
    // reference to a dead string. The result is valid only as long as the item lives and keeps its
    // alternative.
    return std::visit(
        [](const auto& kind) -> const std::string& {
            return std::visit([](const auto& alternative) -> const std::string& { return alternative.name; }, kind);
        },
        item);
}

const Channel& getChannel(const NetworkItem& item)
{
    // Works as getName does, with the same need for the stated return types and the same limit on
    // how long the reference may be used.
    return std::visit(
        [](const auto& kind) -> const Channel& {
            return std::visit([](const auto& alternative) -> const Channel& { return alternative.channel; }, kind);
        },
        item);
}

void tag_invoke(json::value_from_tag, json::value& jv, const NetworkItem& v)
{
    // The first of two steps down: the alternative is itself a variant, whose conversion visits
    // once more to reach the concrete item.
    std::visit([&jv](const auto& alternative) { jv = json::value_from(alternative); }, v);
}

NetworkItem tag_invoke(json::value_to_tag<NetworkItem>, const json::value& jv)
{
    Read::object(jv);
    // For type 1 and protocol 0, case 1 calls the gateway reader, whose case 0 gives a
    // NetworkItemGatewayMBTCP_MBASCII. The alternatives are named by position, so index 0 must
    // stay the device and index 1 the gateway in the variant.
    switch (Read::selector(jv, "type")) {
    case 0: return NetworkItem(std::in_place_index<0>, json::value_to<NetworkItemDevice>(jv));
    case 1: return NetworkItem(std::in_place_index<1>, json::value_to<NetworkItemGateway>(jv));
    }
    Read::throwWrongDataType();
}

NetworkItemList tag_invoke(json::value_to_tag<NetworkItemList>, const json::value& jv)
{
    Read::object(jv);
    NetworkItemList v;
    // Items keep the order of the array. One bad item fails the whole list, so a caller never gets
    // part of it; an empty array gives an empty list.
    v.networkItemList = Read::list<NetworkItem>(Read::at(jv, "networkItemList"));
    return v;
}

}  // namespace Common::JSONObject::HTTPMessage
