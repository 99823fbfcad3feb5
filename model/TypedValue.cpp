/*
 * Converts a typed value to and from an object with a type number and a value. Writing visits the
 * held alternative and picks a writeValue overload by its C++ type; reading goes from the type
 * number through a table to the matching alternative and its readValue. Both rest on the variant
 * listing its alternatives in data type order, so a new type needs its place in the enumeration,
 * in kDataTypeCount and in the variant alike.
 */
#include "model/TypedValue.h"

#include <boost/json.hpp>
#include <boost/lexical_cast.hpp>

#include <string>

#include "model/JsonReading.h"

namespace Common::JSONObject::HTTPMessage {

namespace json = boost::json;
namespace Read = Common::JSONObject::Read;
namespace Write = Common::JSONObject::Write;
using Mbus::Slave::Device::Tag::DataType;

DataType readDataType(const json::value& jv)
{
    return Read::enumeration<DataType>(jv, Read::inRange(0, Mbus::Slave::Device::Tag::kDataTypeCount - 1));
}

DataType getDataType(const TypedValue& value)
{
    return std::visit([](const auto& alternative) { return alternative.type; }, value);
}

namespace {

json::value writeValue(bool v) { return v; }
json::value writeValue(std::int8_t v) { return static_cast<std::int64_t>(v); }
json::value writeValue(std::int16_t v) { return static_cast<std::int64_t>(v); }
json::value writeValue(std::int32_t v) { return static_cast<std::int64_t>(v); }
json::value writeValue(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
json::value writeValue(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
json::value writeValue(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
// A JSON reader that keeps numbers as doubles is exact only up to 2^53: 9007199254740993 would
// arrive as 9007199254740992, while the text keeps every digit.
json::value writeValue(std::int64_t v) { return json::string(std::to_string(v)); }
json::value writeValue(std::uint64_t v) { return json::string(std::to_string(v)); }
// Widening to double is exact, but shows the float's real value: 0.1f becomes about 0.10000000149.
json::value writeValue(float v) { return Write::real(static_cast<double>(v)); }
json::value writeValue(double v) { return Write::real(v); }

template <class T>
T readValue(const json::value& jv)
{
    if constexpr (std::is_same_v<T, bool>) {
        return Read::boolean(jv);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // Only a JSON string is accepted here; empty text, stray characters or a number beyond 64
        // bits make lexical_cast throw.
        return boost::lexical_cast<std::int64_t>(std::string(jv.as_string()));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        const json::string& text = jv.as_string();
        // The lexical conversion would wrap a negative text around instead of refusing it.
        if (!text.empty() && text.front() == '-')
            throw QuorvaneSDKException(74, sdkMessages[74]);
        return boost::lexical_cast<std::uint64_t>(std::string(text));
    } else {
        return Read::number<T>(jv);
    }
}

template <class Alternative>
TypedValue readAlternative(const json::value& jv)
{
    Alternative v;
    // This is the same "type" that selected Alternative, so the stored type stays equal to the
    // alternative's own data type.
    v.type = readDataType(Read::at(jv, "type"));
    v.value = readValue<typename Alternative::ValueType>(Read::at(jv, "value"));
    return TypedValue(std::in_place_type<Alternative>, v);
}

template <std::size_t... I>
TypedValue readByIndex(std::size_t index, const json::value& jv, std::index_sequence<I...>)
{
    using Reader = TypedValue (*)(const json::value&);
    // One reader for each alternative in variant order, so entry 7 reads an int64. The lookup
    // below has no bounds check; the caller must have checked the index.
    static constexpr Reader readers[] = {&readAlternative<std::variant_alternative_t<I, TypedValue>>...};
    return readers[index](jv);
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& jv, const TypedValue& v)
{
    std::visit(
        [&jv](const auto& alternative) {
            json::object& o = jv.emplace_object();
            o["type"] = Write::enumeration(alternative.type);
            o["value"] = writeValue(alternative.value);
        },
        v);
}

TypedValue tag_invoke(json::value_to_tag<TypedValue>, const json::value& jv)
{
    Read::object(jv);
    const std::int32_t type = Read::selector(jv, "type");
    // Must come before the cast and the table lookup: with eleven alternatives, 0 to 10 pass, and
    // -1 or 11 is refused.
    if (type < 0 || type >= static_cast<std::int32_t>(std::variant_size_v<TypedValue>))
        Read::throwWrongDataType();
    return readByIndex(static_cast<std::size_t>(type), jv, std::make_index_sequence<std::variant_size_v<TypedValue>>{});
}

}  // namespace Common::JSONObject::HTTPMessage
