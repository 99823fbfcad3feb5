#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <variant>

#include "model/TagDataType.h"

namespace Common::JSONObject::HTTPMessage {

// One value of data type D, held in C++ type T; `type` always equals D.
template <Mbus::Slave::Device::Tag::DataType D, class T>
struct TypedValueOf {
    using ValueType = T;
    static constexpr Mbus::Slave::Device::Tag::DataType dataType = D;

    Mbus::Slave::Device::Tag::DataType type = D;
    T value{};

    bool operator==(const TypedValueOf&) const = default;
};

using TypedValueBool = TypedValueOf<Mbus::Slave::Device::Tag::DataType::boolean, bool>;
using TypedValueInt8 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::int8, std::int8_t>;
using TypedValueUInt8 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::uint8, std::uint8_t>;
using TypedValueInt16 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::int16, std::int16_t>;
using TypedValueUInt16 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::uint16, std::uint16_t>;
using TypedValueInt32 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::int32, std::int32_t>;
using TypedValueUInt32 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::uint32, std::uint32_t>;
using TypedValueInt64 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::int64, std::int64_t>;
using TypedValueUInt64 = TypedValueOf<Mbus::Slave::Device::Tag::DataType::uint64, std::uint64_t>;
using TypedValueFloat = TypedValueOf<Mbus::Slave::Device::Tag::DataType::float32, float>;
using TypedValueDouble = TypedValueOf<Mbus::Slave::Device::Tag::DataType::float64, double>;

// One tag value of any data type; the alternative's index equals its data type number.
using TypedValue = std::variant<TypedValueBool, TypedValueInt8, TypedValueUInt8, TypedValueInt16, TypedValueUInt16,
                                TypedValueInt32, TypedValueUInt32, TypedValueInt64, TypedValueUInt64, TypedValueFloat,
                                TypedValueDouble>;

// The data type of whichever alternative the value holds.
Mbus::Slave::Device::Tag::DataType getDataType(const TypedValue& value);

// {"type": n, "value": v}; 64-bit integers travel as decimal strings, and a float or double that
// is not finite is written as null.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TypedValue& v);
TypedValue tag_invoke(boost::json::value_to_tag<TypedValue>, const boost::json::value& jv);

Mbus::Slave::Device::Tag::DataType readDataType(const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
