/*
 * Translates between the network items of the HTTP API and the configuration records of the Modbus
 * slave engine: both ways for devices and block lists, towards the engine for gateways and whole
 * threads. toThreadConfig is the widest path: it asks isGateway which kind is held, takes the
 * channel and passes the item on to toGatewayConfig or toDeviceConfig, where the protocol field
 * picks the concrete type. The functions share no state and report an unknown protocol or an empty
 * variant by throwing.
 */
#include "model/ConfigConversions.h"

#include "foundation/Messages.h"
#include "foundation/QuorvaneSDKException.h"

namespace Common::JSONObject::HTTPMessage {

using Mbus::Slave::DeviceProtocol;
using Mbus::Slave::GatewayProtocol;
using Mbus::Slave::Device::RegisterType;

namespace {

[[noreturn]] void throwInvalidProtocol()
{
    throw QuorvaneSDKException(90, sdkMessages[90]);
}

[[noreturn]] void throwInvalidVariant()
{
    throw QuorvaneSDKException(89, sdkMessages[89]);
}

// Leaves slaveAddress and the mapping to the caller, because the TCP item has no slave address and
// no item type supplies a mapping here.
template <class Item>
void copyDeviceFields(const Item& item, Mbus::Slave::Device::Config& config)
{
    config.name = item.name;
    config.type = item.type;
    config.protocol = item.protocol;
    config.registerAddressOffset = item.registerAddressOffset;
    config.integerByteOrder = item.integerByteOrder;
    config.floatByteOrder = item.floatByteOrder;
}

// The channel is a separate argument because the device record does not supply it. Copying the
// protocol as well lets toDeviceConfig find the matching alternative if the item is converted
// back.
template <class Item>
void fillDeviceItem(Item& item, const Mbus::Slave::Device::Config& config, const Channel& channel)
{
    item.name = config.name;
    item.type = config.type;
    item.channel = channel;
    item.protocol = config.protocol;
    item.integerByteOrder = config.integerByteOrder;
    item.floatByteOrder = config.floatByteOrder;
    item.registerAddressOffset = config.registerAddressOffset;
}

}  // namespace

Mbus::Slave::ChannelType getChannelType(const NetworkItem& item)
{
    return getChannelType(getChannel(item));
}

bool isGateway(const NetworkItem& item)
{
    // The numbers are positions in the NetworkItem variant, so reordering its alternatives would
    // swap the answers without a compile error. A variant left valueless by an exception has index
    // variant_npos and reaches the throw.
    switch (item.index()) {
    case 0: return false;
    case 1: return true;
    }
    throwInvalidVariant();
}

Mbus::Slave::Device::Mapping::Config defaultMappingConfig()
{
    Mbus::Slave::Device::Mapping::Config mapping;
    mapping.prefixCoil = 0;
    mapping.prefixDiscreteInput = 1;
    mapping.prefixAnalogInput = 3;
    mapping.prefixHolding = 4;
    // One block for each of the four register types, differing in nothing but the type.
    for (RegisterType type : {RegisterType::coil, RegisterType::discreteInput, RegisterType::inputRegister,
                              RegisterType::holdingRegister})
        mapping.blocks.push_back({1, 65536, type, 0});
    return mapping;
}

Mbus::Slave::Device::Config toDeviceConfig(const NetworkItemDevice& item)
{
    Mbus::Slave::Device::Config config;
    // The choice below rests on this field, not on the alternative held. The two must agree: an
    // ASCII item whose protocol says modbusRTU makes std::get throw std::bad_variant_access
    // instead of error 90.
    const DeviceProtocol protocol = std::visit([](const auto& alternative) { return alternative.protocol; }, item);
    switch (protocol) {
    case DeviceProtocol::modbusASCII: {
        const auto& device = std::get<NetworkItemDeviceASCII>(item);
        copyDeviceFields(device, config);
        config.slaveAddress = device.slaveAddress;
        break;
    }
    case DeviceProtocol::modbusRTU: {
        const auto& device = std::get<NetworkItemDeviceRTU>(item);
        copyDeviceFields(device, config);
        config.slaveAddress = device.slaveAddress;
        break;
    }
    case DeviceProtocol::modbusTCP:
        // A TCP item carries no slave address; the record keeps its defined default, 0.
        copyDeviceFields(std::get<NetworkItemDeviceTCP>(item), config);
        break;
    default: throwInvalidProtocol();
    }
    // Items carry no mapping, so every converted device starts with the default one.
    config.mapping = defaultMappingConfig();
    return config;
}

// Takes over name, type and protocol; the channel is added by toThreadConfig. As with devices, the
// protocol field must match the alternative held, or std::get throws.
Mbus::Slave::Gateway::Config toGatewayConfig(const NetworkItemGateway& item)
{
    Mbus::Slave::Gateway::Config config;
    const GatewayProtocol protocol = std::visit([](const auto& alternative) { return alternative.protocol; }, item);
    auto copy = [&config](const auto& gateway) {
        config.name = gateway.name;
        config.type = gateway.type;
        config.protocol = gateway.protocol;
    };
    switch (protocol) {
    case GatewayProtocol::MBTCP_MBASCII: copy(std::get<NetworkItemGatewayMBTCP_MBASCII>(item)); break;
    case GatewayProtocol::MBTCP_MBRTU: copy(std::get<NetworkItemGatewayMBTCP_MBRTU>(item)); break;
    default: throwInvalidProtocol();
    }
    return config;
}

Mbus::Slave::Thread::Config toThreadConfig(const NetworkItem& item)
{
    // Tested first, so that an item holding neither alternative fails with its own code.
    const bool gateway = isGateway(item);
    Mbus::Slave::Thread::Config config;
    config.channel = getChannel(item);
    if (gateway)
        config.assignItem(toGatewayConfig(std::get<NetworkItemGateway>(item)));
    else
        config.assignItem(toDeviceConfig(std::get<NetworkItemDevice>(item)));
    return config;
}

// The mapping is not part of the result, so converting the item back with toDeviceConfig yields
// the default mapping rather than the one in this record.
NetworkItem toNetworkItem(const Mbus::Slave::Device::Config& device, const Channel& channel)
{
    switch (device.protocol) {
    case DeviceProtocol::modbusASCII: {
        NetworkItemDeviceASCII item;
        fillDeviceItem(item, device, channel);
        item.slaveAddress = device.slaveAddress;
        // The outer index 0 marks a device, as isGateway expects; the inner one selects ASCII, RTU
        // or TCP as 0, 1 or 2 and has to follow the order of the alternatives in
        // NetworkItemDevice.
        return NetworkItem(std::in_place_index<0>, NetworkItemDevice(std::in_place_index<0>, item));
    }
    case DeviceProtocol::modbusRTU: {
        NetworkItemDeviceRTU item;
        fillDeviceItem(item, device, channel);
        item.slaveAddress = device.slaveAddress;
        return NetworkItem(std::in_place_index<0>, NetworkItemDevice(std::in_place_index<1>, item));
    }
    case DeviceProtocol::modbusTCP: {
        NetworkItemDeviceTCP item;
        fillDeviceItem(item, device, channel);
        return NetworkItem(std::in_place_index<0>, NetworkItemDevice(std::in_place_index<2>, item));
    }
    }
    // Returning an empty default item would hand the client a device that does not exist.
    throwInvalidProtocol();
}

// Mirror image of toModbusBlockList: a prefix added to one must be added to the other, or it is
// lost on a round trip. Blocks are copied in order and unchecked.
Mbus::Slave::Device::Mapping::Config toMappingConfig(const ModbusBlockList& blockList)
{
    Mbus::Slave::Device::Mapping::Config mapping;
    mapping.prefixCoil = blockList.prefixCoil;
    mapping.prefixDiscreteInput = blockList.prefixDiscreteInput;
    mapping.prefixAnalogInput = blockList.prefixAnalogInput;
    mapping.prefixHolding = blockList.prefixHolding;
    mapping.blocks = blockList.modbusBlockList;
    return mapping;
}

ModbusBlockList toModbusBlockList(const Mbus::Slave::Device::Mapping::Config& mapping)
{
    ModbusBlockList blockList;
    blockList.modbusBlockList = mapping.blocks;
    blockList.prefixCoil = mapping.prefixCoil;
    blockList.prefixDiscreteInput = mapping.prefixDiscreteInput;
    blockList.prefixAnalogInput = mapping.prefixAnalogInput;
    blockList.prefixHolding = mapping.prefixHolding;
    return blockList;
}

}  // namespace Common::JSONObject::HTTPMessage
