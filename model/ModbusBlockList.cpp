/*
 * Converts a block list with its four prefixes to JSON and back, leaving each block to the
 * conversions of Block. Reading needs all five keys and throws at the first failure.
 */
#include "model/ModbusBlockList.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const ModbusBlockList& v)
{
    json::object& o = jv.emplace_object();
    // This reference is used up before the next key is added, because a growing object may move
    // its values.
    json::array& blocks = o["modbusBlockList"].emplace_array();
    for (const auto& block : v.modbusBlockList)
        blocks.push_back(json::value_from(block));
    o["prefixCoil"] = v.prefixCoil;
    o["prefixDiscreteInput"] = v.prefixDiscreteInput;
    o["prefixAnalogInput"] = v.prefixAnalogInput;
    o["prefixHolding"] = v.prefixHolding;
}

ModbusBlockList tag_invoke(json::value_to_tag<ModbusBlockList>, const json::value& jv)
{
    Read::object(jv);
    ModbusBlockList v;
    // An empty array gives a list without blocks, but a missing key or one bad block fails the
    // whole read.
    v.modbusBlockList = Read::list<Mbus::Slave::Device::Mapping::Block>(Read::at(jv, "modbusBlockList"));
    v.prefixCoil = Read::number<std::int32_t>(Read::at(jv, "prefixCoil"));
    v.prefixDiscreteInput = Read::number<std::int32_t>(Read::at(jv, "prefixDiscreteInput"));
    v.prefixAnalogInput = Read::number<std::int32_t>(Read::at(jv, "prefixAnalogInput"));
    v.prefixHolding = Read::number<std::int32_t>(Read::at(jv, "prefixHolding"));
    return v;
}

}  // namespace Common::JSONObject::HTTPMessage
