/*
 * Converts one register block to JSON and back under the same four keys, and holds the range check
 * for register types. The reader takes each key as required and throws at the first that is absent
 * or does not convert, so no partly filled block is returned.
 */
#include "model/MappingConfig.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

Mbus::Slave::Device::RegisterType readRegisterType(const boost::json::value& jv)
{
    return Read::enumeration<Mbus::Slave::Device::RegisterType>(jv, Read::inRange(0, 3));
}

}  // namespace Common::JSONObject::HTTPMessage

namespace Mbus::Slave::Device::Mapping {

namespace json = boost::json;
namespace Read = Common::JSONObject::Read;
namespace Write = Common::JSONObject::Write;

void tag_invoke(json::value_from_tag, json::value& jv, const Block& v)
{
    json::object& o = jv.emplace_object();
    o["startAddress"] = v.startAddress;
    o["numberOfRegisters"] = v.numberOfRegisters;
    o["registerType"] = Write::enumeration(v.registerType);
    o["overlap"] = v.overlap;
}

Block tag_invoke(json::value_to_tag<Block>, const json::value& jv)
{
    Read::object(jv);
    Block v;
    // Any signed 32-bit number passes, negative ones included: 2.0 is read as 2, while 2.5 fails
    // as not exact.
    v.startAddress = Read::number<std::int32_t>(Read::at(jv, "startAddress"));
    v.numberOfRegisters = Read::number<std::int32_t>(Read::at(jv, "numberOfRegisters"));
    v.registerType = Common::JSONObject::HTTPMessage::readRegisterType(Read::at(jv, "registerType"));
    v.overlap = Read::number<std::int32_t>(Read::at(jv, "overlap"));
    return v;
}

}  // namespace Mbus::Slave::Device::Mapping
