#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "model/TagDataType.h"
#include "model/TypedValue.h"

// Tag bodies of the REST API and of live tag-list updates.
namespace Common::JSONObject::HTTPMessage {

// A new tag as posted; its register type follows from the prefix of startingAddress.
struct TagConfig {
    std::string name;
    Mbus::Slave::Device::Tag::DataType dataType = Mbus::Slave::Device::Tag::DataType::boolean;
    std::uint64_t startingAddress = 0;
    TypedValue initialValue;

    bool operator==(const TagConfig&) const = default;
};

// The body of POST "/api/devices/*/tagConfigList": {"tagConfigList": [...]}.
struct TagConfigList {
    std::vector<TagConfig> tagConfigList;

    bool operator==(const TagConfigList&) const = default;
};

// A configured tag as the system reports it; endingAddress and isAddressInvalid are computed by
// the device and never read.
struct TagConfigWithID {
    std::int32_t id = 0;
    std::string name;
    Mbus::Slave::Device::Tag::DataType dataType = Mbus::Slave::Device::Tag::DataType::boolean;
    std::uint64_t startingAddress = 0;
    std::uint64_t endingAddress = 0;
    bool isAddressInvalid = false;
    TypedValue initialValue;

    bool operator==(const TagConfigWithID&) const = default;
};

// {"tagConfigWithIDList": [...]}: the reply of GET and the body of PUT "/api/devices/*/tagConfigList".
struct TagConfigWithIDList {
    std::vector<TagConfigWithID> tagConfigWithIDList;

    bool operator==(const TagConfigWithIDList&) const = default;
};

// A new value for one tag.
struct TagIDValuePair {
    std::int32_t id = 0;
    TypedValue value;

    bool operator==(const TagIDValuePair&) const = default;
};

// The body of PUT "/api/devices/*/tagValueList": {"tagValueList": [...]}.
struct TagIDValuePairList {
    std::vector<TagIDValuePair> tagValueList;

    bool operator==(const TagIDValuePairList&) const = default;
};

// One tag with its current value: the element of a tag-list update.
struct TagConfigValuePair {
    TagConfigWithID config;
    TypedValue value;

    bool operator==(const TagConfigValuePair&) const = default;
};

// The identifiers of the body of DELETE "/api/devices/*/tagConfigList" ({"idList": [...]}).
using TagIdList = std::vector<std::int32_t>;

TagConfig tag_invoke(boost::json::value_to_tag<TagConfig>, const boost::json::value& jv);
TagConfigList tag_invoke(boost::json::value_to_tag<TagConfigList>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TagConfigWithID& v);
TagConfigWithID tag_invoke(boost::json::value_to_tag<TagConfigWithID>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TagConfigWithIDList& v);
TagConfigWithIDList tag_invoke(boost::json::value_to_tag<TagConfigWithIDList>, const boost::json::value& jv);

TagIDValuePair tag_invoke(boost::json::value_to_tag<TagIDValuePair>, const boost::json::value& jv);
TagIDValuePairList tag_invoke(boost::json::value_to_tag<TagIDValuePairList>, const boost::json::value& jv);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TagConfigValuePair& v);

// {"idList": [...]} into the identifiers in array order.
TagIdList readTagIdList(const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
