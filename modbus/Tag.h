#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/QuorvaneSDKException.h"
#include "model/DeviceTagConfig.h"
#include "model/TagConfig.h"
#include "modbus/ByteOrderTable.h"
#include "modbus/Mapping.h"

namespace Mbus::Slave::Device::Tag {

class TagException : public QuorvaneSDKException {
public:
    explicit TagException(int code);
    using QuorvaneSDKException::QuorvaneSDKException;
};

// The bytes of a value in order of significance, byte 0 the least significant.
using ValueBytes = std::array<std::uint8_t, 8>;

// Bytes of a value of the type: 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8; code 70 for any other number.
int dataTypeSize(DataType dataType);
// Addresses a tag of the type covers over a register type.
int addressCount(DataType dataType, RegisterType registerType);
// True when every address of a tag from that prefixed start lies in the mapping's blocks.
bool fits(std::uint64_t prefixedStart, DataType dataType, const Mapping::Mapping& mapping);
// The same for a tag whose register type is known: when two types share a prefix, the prefixed
// address of a tag of the later type names the earlier one.
bool fitsAt(RegisterType registerType, std::int64_t address, DataType dataType, const Mapping::Mapping& mapping);

// The table that lays out values of the type: the float table for float and double.
const ByteOrderTable& tableFor(DataType dataType, const ByteOrderTable& integerTable, const ByteOrderTable& floatTable);

ValueBytes valueBytesOf(const Common::JSONObject::HTTPMessage::TypedValue& value);
// A value of the data type made from its value bytes.
Common::JSONObject::HTTPMessage::TypedValue typedValueOf(DataType dataType, const ValueBytes& bytes);
// The value converted to the data type (numerically; bool from non-zero).
Common::JSONObject::HTTPMessage::TypedValue convertTo(DataType dataType, const Common::JSONObject::HTTPMessage::TypedValue& value);

// Memory bytes of a value over registers: size bytes in memory order.
std::vector<std::uint8_t> encodeValueBytes(const ByteOrderTable& table, DataType dataType,
                                           const Common::JSONObject::HTTPMessage::TypedValue& value);
// Expanded bit bytes (0 or 1, in address order) of a value over coils or discrete inputs.
std::vector<std::uint8_t> encodeValueBits(const ByteOrderTable& table, DataType dataType,
                                          const Common::JSONObject::HTTPMessage::TypedValue& value);

// A named, typed value over a device's registers or bits, kept equal to what its memory holds.
class Tag {
public:
    Tag(std::int32_t id, const Config& config, std::shared_ptr<Mapping::Mapping> mapping);
    Tag(std::int32_t id, const Common::JSONObject::HTTPMessage::TagConfig& config,
        std::shared_ptr<Mapping::Mapping> mapping);

    Common::JSONObject::HTTPMessage::TagConfigWithID toConfigWithId() const;
    Common::JSONObject::HTTPMessage::TagConfigValuePair toConfigValuePair() const;

    // Decodes the part of the value that a memory write of `count` expanded bytes from `address`
    // covers; returns the number of bits or bytes changed. Reads no byte of `data` at or beyond
    // `count`. Leaves addressInvalid as it is: only the mapping decides whether the tag fits.
    int applyWrite(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data,
                   const ByteOrderTable& integerTable, const ByteOrderTable& floatTable);

    std::uint64_t prefixedStart() const;
    // Expanded bytes that the tag covers in its register type.
    int expandedByteCount() const;

    std::shared_ptr<Mapping::Mapping> mapping;
    Config config;
    Common::JSONObject::HTTPMessage::TypedValue value;
    std::int32_t id;
    bool addressInvalid;
};

}  // namespace Mbus::Slave::Device::Tag
