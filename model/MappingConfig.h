#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <vector>

#include "model/RegisterType.h"

namespace Mbus::Slave::Device::Mapping {

// One configured register block of a device's memory.
struct Block {
    std::int32_t startAddress = 0;
    std::int32_t numberOfRegisters = 0;
    RegisterType registerType = RegisterType::discreteInput;
    // Bytes that the block shares with the block before it in the device memory.
    std::int32_t overlap = 0;

    bool operator==(const Block&) const = default;
};

// A device's address layout: the decimal prefix of each register type and the blocks in order.
struct Config {
    std::int32_t prefixCoil = 0;
    std::int32_t prefixDiscreteInput = 0;
    std::int32_t prefixAnalogInput = 0;
    std::int32_t prefixHolding = 0;
    std::vector<Block> blocks;

    bool operator==(const Config&) const = default;
};

// {"startAddress", "numberOfRegisters", "registerType", "overlap"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Block& v);
Block tag_invoke(boost::json::value_to_tag<Block>, const boost::json::value& jv);

}  // namespace Mbus::Slave::Device::Mapping

namespace Common::JSONObject::HTTPMessage {

Mbus::Slave::Device::RegisterType readRegisterType(const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
