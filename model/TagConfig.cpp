/*
 * Converts tag messages between JSON and their C++ records. Each reader passes the value through
 * Read::object and then fetches its keys one by one; a list message is an object with a single key
 * that holds the array. Tag values are left to the TypedValue conversion, so each is itself an
 * object with a type and a value. Tags with identifiers go both ways, new tags and value changes
 * are only read, and the pair of tag and current value is only written.
 */
#include "model/TagConfig.h"

#include <boost/json.hpp>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;

TagConfig tag_invoke(json::value_to_tag<TagConfig>, const json::value& jv)
{
    Read::object(jv);
    TagConfig v;
    v.name = Read::string(Read::at(jv, "name"));
    v.dataType = readDataType(Read::at(jv, "dataType"));
    v.startingAddress = Read::number<std::uint64_t>(Read::at(jv, "startingAddress"));
    // The value picks its variant alternative from its own inner "type"; the dataType read above
    // has no part in that.
    v.initialValue = json::value_to<TypedValue>(Read::at(jv, "initialValue"));
    return v;
}

TagConfigList tag_invoke(json::value_to_tag<TagConfigList>, const json::value& jv)
{
    Read::object(jv);
    TagConfigList v;
    v.tagConfigList = Read::list<TagConfig>(Read::at(jv, "tagConfigList"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const TagConfigWithID& v)
{
    json::object& o = jv.emplace_object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["dataType"] = Write::enumeration(v.dataType);
    o["startingAddress"] = v.startingAddress;
    o["endingAddress"] = v.endingAddress;
    o["isAddressInvalid"] = v.isAddressInvalid;
    o["initialValue"] = json::value_from(v.initialValue);
}

// endingAddress and isAddressInvalid keep their defaults, 0 and false, so a tag written with
// endingAddress 40002 comes back with 0 and compares unequal to the original.
TagConfigWithID tag_invoke(json::value_to_tag<TagConfigWithID>, const json::value& jv)
{
    Read::object(jv);
    TagConfigWithID v;
    v.id = Read::number<std::int32_t>(Read::at(jv, "id"));
    v.name = Read::string(Read::at(jv, "name"));
    v.dataType = readDataType(Read::at(jv, "dataType"));
    v.startingAddress = Read::number<std::uint64_t>(Read::at(jv, "startingAddress"));
    v.initialValue = json::value_to<TypedValue>(Read::at(jv, "initialValue"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const TagConfigWithIDList& v)
{
    json::object& o = jv.emplace_object();
    json::array& tags = o["tagConfigWithIDList"].emplace_array();
    tags.reserve(v.tagConfigWithIDList.size());
    for (const auto& tag : v.tagConfigWithIDList)
        tags.push_back(json::value_from(tag));
}

TagConfigWithIDList tag_invoke(json::value_to_tag<TagConfigWithIDList>, const json::value& jv)
{
    Read::object(jv);
    TagConfigWithIDList v;
    v.tagConfigWithIDList = Read::list<TagConfigWithID>(Read::at(jv, "tagConfigWithIDList"));
    return v;
}

TagIDValuePair tag_invoke(json::value_to_tag<TagIDValuePair>, const json::value& jv)
{
    Read::object(jv);
    TagIDValuePair v;
    v.id = Read::number<std::int32_t>(Read::at(jv, "id"));
    v.value = json::value_to<TypedValue>(Read::at(jv, "value"));
    return v;
}

TagIDValuePairList tag_invoke(json::value_to_tag<TagIDValuePairList>, const json::value& jv)
{
    Read::object(jv);
    TagIDValuePairList v;
    v.tagValueList = Read::list<TagIDValuePair>(Read::at(jv, "tagValueList"));
    return v;
}

void tag_invoke(json::value_from_tag, json::value& jv, const TagConfigValuePair& v)
{
    json::object& o = jv.emplace_object();
    o["config"] = json::value_from(v.config);
    o["value"] = json::value_from(v.value);
}

// TagIdList is only an alias of a standard vector of integers, so argument-dependent lookup would
// not find a tag_invoke overload for it in this namespace; callers have to name this function.
TagIdList readTagIdList(const json::value& jv)
{
    Read::object(jv);
    return Read::list<std::int32_t>(Read::at(jv, "idList"), &Read::number<std::int32_t>);
}

}  // namespace Common::JSONObject::HTTPMessage
