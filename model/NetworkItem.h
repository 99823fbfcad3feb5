#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "model/NetworkEnumerations.h"
#include "model/OptionalParameter.h"

// Network items as the REST API sees them: devices and gateways with their channels and the byte
// orders of a device's typed values.
namespace Common::JSONObject::HTTPMessage {

// How a device lays multi-byte typed values into its registers; each field is 0 or 1.
struct ByteOrder {
    std::int32_t bitOrder = 0;
    std::int32_t byteOrder = 0;
    std::int32_t wordOrder = 0;
    std::int32_t doubleWordOrder = 0;

    bool operator==(const ByteOrder&) const = default;
};

// A device behind a parent gateway.
struct ChannelParentGateway {
    Mbus::Slave::ChannelType type = Mbus::Slave::ChannelType::parentGateway;
    std::int32_t parentGatewayId = 0;

    bool operator==(const ChannelParentGateway&) const = default;
};

// A Modbus TCP listener.
struct ChannelTCP {
    Mbus::Slave::ChannelType type = Mbus::Slave::ChannelType::tcp;
    std::string ipAddress;
    std::uint16_t port = 0;

    bool operator==(const ChannelTCP&) const = default;
};

// A serial port; `type` is 2, 3 or 4, all served alike.
struct ChannelSerial {
    Mbus::Slave::ChannelType type = Mbus::Slave::ChannelType::serial;
    std::string commPort;
    std::int32_t baudRate = 0;
    std::int32_t dataBits = 0;
    std::int32_t stopBits = 0;
    std::int32_t parity = 0;

    bool operator==(const ChannelSerial&) const = default;
};

// The serial types 2, 3 and 4 share the one alternative ChannelSerial, whose `type` field keeps the
// number; getChannelType() gives the type of any alternative.
using Channel = std::variant<ChannelParentGateway, ChannelTCP, ChannelSerial>;

Mbus::Slave::ChannelType getChannelType(const Channel& channel);

// A device reached over Modbus ASCII or RTU; the two differ only in their protocol number.
template <Mbus::Slave::DeviceProtocol P>
struct NetworkItemDeviceSerial {
    std::string name;
    Mbus::Slave::NetworkItemType type = Mbus::Slave::NetworkItemType::device;
    Channel channel;
    Mbus::Slave::DeviceProtocol protocol = P;
    ByteOrder integerByteOrder;
    ByteOrder floatByteOrder;
    std::int32_t registerAddressOffset = 0;
    Common::JSONObject::OptionalParameter registerListSource;
    Common::JSONObject::OptionalParameter registerListSourceID;
    std::int32_t slaveAddress = 0;

    bool operator==(const NetworkItemDeviceSerial&) const = default;
};

using NetworkItemDeviceASCII = NetworkItemDeviceSerial<Mbus::Slave::DeviceProtocol::modbusASCII>;
using NetworkItemDeviceRTU = NetworkItemDeviceSerial<Mbus::Slave::DeviceProtocol::modbusRTU>;

// A Modbus TCP device: the fields of the serial devices without a slave address.
struct NetworkItemDeviceTCP {
    std::string name;
    Mbus::Slave::NetworkItemType type = Mbus::Slave::NetworkItemType::device;
    Channel channel;
    Mbus::Slave::DeviceProtocol protocol = Mbus::Slave::DeviceProtocol::modbusTCP;
    ByteOrder integerByteOrder;
    ByteOrder floatByteOrder;
    std::int32_t registerAddressOffset = 0;
    Common::JSONObject::OptionalParameter registerListSource;
    Common::JSONObject::OptionalParameter registerListSourceID;

    bool operator==(const NetworkItemDeviceTCP&) const = default;
};

// A gateway; the two kinds differ only in their protocol number.
template <Mbus::Slave::GatewayProtocol P>
struct NetworkItemGatewayOf {
    std::string name;
    Mbus::Slave::NetworkItemType type = Mbus::Slave::NetworkItemType::gateway;
    Channel channel;
    Mbus::Slave::GatewayProtocol protocol = P;

    bool operator==(const NetworkItemGatewayOf&) const = default;
};

using NetworkItemGatewayMBTCP_MBASCII = NetworkItemGatewayOf<Mbus::Slave::GatewayProtocol::MBTCP_MBASCII>;
using NetworkItemGatewayMBTCP_MBRTU = NetworkItemGatewayOf<Mbus::Slave::GatewayProtocol::MBTCP_MBRTU>;

// Alternatives numbered like the protocol.
using NetworkItemDevice = std::variant<NetworkItemDeviceASCII, NetworkItemDeviceRTU, NetworkItemDeviceTCP>;
using NetworkItemGateway = std::variant<NetworkItemGatewayMBTCP_MBASCII, NetworkItemGatewayMBTCP_MBRTU>;
// Alternatives numbered like the network item type.
using NetworkItem = std::variant<NetworkItemDevice, NetworkItemGateway>;

// The name and the channel of an item, whichever alternative it holds.
const std::string& getName(const NetworkItem& item);
const Channel& getChannel(const NetworkItem& item);

// The body of POST "/api/network".
struct NetworkItemList {
    std::vector<NetworkItem> networkItemList;

    bool operator==(const NetworkItemList&) const = default;
};

// JSON conversions, found by the library through argument-dependent lookup. Every variant has its
// own pair so that the selector key decides the alternative.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ByteOrder& v);
ByteOrder tag_invoke(boost::json::value_to_tag<ByteOrder>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ChannelParentGateway& v);
ChannelParentGateway tag_invoke(boost::json::value_to_tag<ChannelParentGateway>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ChannelTCP& v);
ChannelTCP tag_invoke(boost::json::value_to_tag<ChannelTCP>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ChannelSerial& v);
ChannelSerial tag_invoke(boost::json::value_to_tag<ChannelSerial>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Channel& v);
Channel tag_invoke(boost::json::value_to_tag<Channel>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemDeviceASCII& v);
NetworkItemDeviceASCII tag_invoke(boost::json::value_to_tag<NetworkItemDeviceASCII>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemDeviceRTU& v);
NetworkItemDeviceRTU tag_invoke(boost::json::value_to_tag<NetworkItemDeviceRTU>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemDeviceTCP& v);
NetworkItemDeviceTCP tag_invoke(boost::json::value_to_tag<NetworkItemDeviceTCP>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemDevice& v);
NetworkItemDevice tag_invoke(boost::json::value_to_tag<NetworkItemDevice>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemGatewayMBTCP_MBASCII& v);
NetworkItemGatewayMBTCP_MBASCII tag_invoke(boost::json::value_to_tag<NetworkItemGatewayMBTCP_MBASCII>,
                                           const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemGatewayMBTCP_MBRTU& v);
NetworkItemGatewayMBTCP_MBRTU tag_invoke(boost::json::value_to_tag<NetworkItemGatewayMBTCP_MBRTU>,
                                         const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItemGateway& v);
NetworkItemGateway tag_invoke(boost::json::value_to_tag<NetworkItemGateway>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkItem& v);
NetworkItem tag_invoke(boost::json::value_to_tag<NetworkItem>, const boost::json::value& jv);

NetworkItemList tag_invoke(boost::json::value_to_tag<NetworkItemList>, const boost::json::value& jv);

// Readers of the enumerations of channels and byte orders; each throws code 52 outside its values.
Mbus::Slave::NetworkItemType readNetworkItemType(const boost::json::value& jv);
Mbus::Slave::DeviceProtocol readDeviceProtocol(const boost::json::value& jv);
Mbus::Slave::GatewayProtocol readGatewayProtocol(const boost::json::value& jv);
Mbus::Slave::ChannelType readChannelType(const boost::json::value& jv);
std::int32_t readBaudRate(const boost::json::value& jv);
std::int32_t readDataBits(const boost::json::value& jv);
std::int32_t readStopBits(const boost::json::value& jv);
std::int32_t readParity(const boost::json::value& jv);
std::int32_t readByteOrderField(const boost::json::value& jv);
std::int32_t readRegisterListSource(const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
