#pragma once

#include "model/DeviceConfig.h"
#include "model/GatewayConfig.h"
#include "model/MappingConfig.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/ThreadConfig.h"

// Conversions between the network items of the REST API and the configuration records.
namespace Common::JSONObject::HTTPMessage {

// The type of the item's channel, whichever alternative it holds.
Mbus::Slave::ChannelType getChannelType(const NetworkItem& item);

// False for a device item, true for a gateway item; code 89 for an item that holds neither.
bool isGateway(const NetworkItem& item);

// A new device: the item's fields, the mapping defaults of a new device and no tags. Code 90 for
// a protocol outside 0 to 2.
Mbus::Slave::Device::Config toDeviceConfig(const NetworkItemDevice& item);

// A new gateway without devices. Code 90 for a protocol outside 0 and 1.
Mbus::Slave::Gateway::Config toGatewayConfig(const NetworkItemGateway& item);

Mbus::Slave::Thread::Config toThreadConfig(const NetworkItem& item);

// The device item of a record, reached on `channel`. Code 90 for a protocol outside 0 to 2.
NetworkItem toNetworkItem(const Mbus::Slave::Device::Config& device, const Channel& channel);

Mbus::Slave::Device::Mapping::Config toMappingConfig(const ModbusBlockList& blockList);

// The block list of a mapping record: the inverse of toMappingConfig.
ModbusBlockList toModbusBlockList(const Mbus::Slave::Device::Mapping::Config& mapping);

// The mapping of a new device: prefixes 0, 1, 3, 4 and one full block per register type in the
// order coil, discrete input, input register, holding register.
Mbus::Slave::Device::Mapping::Config defaultMappingConfig();

}  // namespace Common::JSONObject::HTTPMessage
