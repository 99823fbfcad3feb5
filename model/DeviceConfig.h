#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/DeviceTagConfig.h"
#include "model/MappingConfig.h"
#include "model/NetworkEnumerations.h"
#include "model/NetworkItem.h"

namespace Mbus::Slave::Device {

// The configuration record of one device.
struct Config {
    // Carried and saved; no operation depends on it.
    NetworkItemType type = NetworkItemType::device;
    std::string name;
    DeviceProtocol protocol = DeviceProtocol::modbusASCII;
    // Used by ASCII and RTU devices and by every device behind a gateway; 0 when none was given.
    std::int32_t slaveAddress = 0;
    std::int32_t registerAddressOffset = 0;
    Common::JSONObject::HTTPMessage::ByteOrder integerByteOrder;
    Common::JSONObject::HTTPMessage::ByteOrder floatByteOrder;
    Mapping::Config mapping;
    std::vector<Tag::Config> tags;

    bool operator==(const Config&) const = default;
};

}  // namespace Mbus::Slave::Device
