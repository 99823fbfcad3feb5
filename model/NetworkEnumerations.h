#pragma once

#include <cstdint>

// Enumerations of the simulated network as they travel in JSON and in configuration records. All
// are held as signed 32-bit integers; readers range-check them (see JsonReading.h).
namespace Mbus::Slave {

enum class NetworkItemType : std::int32_t {
    device = 0,
    gateway = 1,
};

enum class DeviceProtocol : std::int32_t {
    modbusASCII = 0,
    modbusRTU = 1,
    modbusTCP = 2,
};

enum class GatewayProtocol : std::int32_t {
    MBTCP_MBASCII = 0,
    MBTCP_MBRTU = 1,
};

// Types 2, 3 and 4 are three serial channel types with the same fields; they are carried and
// served alike, so only the number tells them apart.
enum class ChannelType : std::int32_t {
    parentGateway = 0,
    tcp = 1,
    serial = 2,
    serial3 = 3,
    serial4 = 4,
};

inline bool isSerialChannelType(ChannelType type)
{
    return type == ChannelType::serial || type == ChannelType::serial3 || type == ChannelType::serial4;
}

}  // namespace Mbus::Slave
