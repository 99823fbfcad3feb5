/*
 * Turns a register list into a JSON object and back, and reads an array of them for a request
 * body; Boost.JSON finds the two conversions by argument-dependent lookup.
 */
#include "model/RegisterList.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"
#include "model/MappingConfig.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const RegisterList& v)
{
    json::object& o = jv.emplace_object();
    o["startingAddress"] = v.startingAddress;
    o["registerType"] = Write::enumeration(v.registerType);
    // This reference points into o, so no key may be added to o while the loop still uses it: an
    // insertion can move the stored values.
    json::array& values = o["values"].emplace_array();
    values.reserve(v.values.size());
    for (std::uint16_t value : v.values)
        values.emplace_back(static_cast<std::uint64_t>(value));
}

RegisterList tag_invoke(json::value_to_tag<RegisterList>, const json::value& jv)
{
    Read::object(jv);
    RegisterList v;
    v.startingAddress = Read::number<std::uint64_t>(Read::at(jv, "startingAddress"));
    v.registerType = readRegisterType(Read::at(jv, "registerType"));
    v.values = Read::list<std::uint16_t>(Read::at(jv, "values"), &Read::number<std::uint16_t>);
    return v;
}

std::vector<RegisterList> readRegisterListArray(const json::value& jv)
{
    return Read::list<RegisterList>(jv);
}

}  // namespace Common::JSONObject::HTTPMessage
