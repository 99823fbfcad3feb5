#pragma once

#include <variant>
#include <vector>

#include "model/DeviceConfig.h"
#include "model/GatewayConfig.h"
#include "model/NetworkItem.h"

namespace Mbus::Slave::Thread {

// The configuration record of one channel thread: its channel and its single device or its
// gateway. An empty record holds a parent-gateway channel with identifier 0 and an empty device.
struct Config {
    using Item = std::variant<Device::Config, Gateway::Config>;

    Common::JSONObject::HTTPMessage::Channel channel;
    Item item;

    // Replaces the item by a copy of `other`, whichever alternative either holds.
    void assignItem(const Item& other) { item = other; }
    void assignItem(const Device::Config& device) { item = device; }
    void assignItem(const Gateway::Config& gateway) { item = gateway; }

    bool operator==(const Config&) const = default;
};

// The records of a whole network, in network order.
using ConfigList = std::vector<Config>;

}  // namespace Mbus::Slave::Thread
