#pragma once

#include <cstdint>
#include <string>

#include "model/RegisterType.h"
#include "model/TagDataType.h"
#include "model/TypedValue.h"

namespace Mbus::Slave::Device::Tag {

// The configuration record of one tag.
struct Config {
    std::string tagName;
    DataType dataType = DataType::boolean;
    // The address part of the tag's prefixed address, within its register type.
    std::int32_t startingAddress = 0;
    RegisterType registerType = RegisterType::discreteInput;
    // Written into the registers when the tag is created or its device is built.
    Common::JSONObject::HTTPMessage::TypedValue initialValue;

    bool operator==(const Config&) const = default;
};

}  // namespace Mbus::Slave::Device::Tag
