#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <vector>

#include "model/MappingConfig.h"

namespace Common::JSONObject::HTTPMessage {

// A device's register blocks with its four address prefixes, as the REST API sees them.
struct ModbusBlockList {
    std::vector<Mbus::Slave::Device::Mapping::Block> modbusBlockList;
    std::int32_t prefixCoil = 0;
    std::int32_t prefixDiscreteInput = 0;
    std::int32_t prefixAnalogInput = 0;
    std::int32_t prefixHolding = 0;

    bool operator==(const ModbusBlockList&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ModbusBlockList& v);
ModbusBlockList tag_invoke(boost::json::value_to_tag<ModbusBlockList>, const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
