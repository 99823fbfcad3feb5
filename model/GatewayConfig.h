#pragma once

#include <string>
#include <vector>

#include "model/DeviceConfig.h"
#include "model/NetworkEnumerations.h"

namespace Mbus::Slave::Gateway {

// The configuration record of one gateway with the devices behind it.
struct Config {
    NetworkItemType type = NetworkItemType::gateway;
    std::string name;
    GatewayProtocol protocol = GatewayProtocol::MBTCP_MBASCII;
    std::vector<Device::Config> devices;

    bool operator==(const Config&) const = default;
};

}  // namespace Mbus::Slave::Gateway
