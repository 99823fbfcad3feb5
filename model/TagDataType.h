#pragma once

#include <cstdint>

namespace Mbus::Slave::Device::Tag {

// Data type of a tag and of a typed value; the numbers travel in JSON as "dataType" and "type".
enum class DataType : std::int32_t {
    boolean = 0,
    int8 = 1,
    uint8 = 2,
    int16 = 3,
    uint16 = 4,
    int32 = 5,
    uint32 = 6,
    int64 = 7,
    uint64 = 8,
    float32 = 9,
    float64 = 10,
};

inline constexpr int kDataTypeCount = 11;

// Width in bytes of a value of the type: 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8; 0 for a number outside
// the enumeration.
inline constexpr int dataTypeByteSize(DataType type)
{
    switch (type) {
    case DataType::boolean:
    case DataType::int8:
    case DataType::uint8: return 1;
    case DataType::int16:
    case DataType::uint16: return 2;
    case DataType::int32:
    case DataType::uint32:
    case DataType::float32: return 4;
    case DataType::int64:
    case DataType::uint64:
    case DataType::float64: return 8;
    }
    return 0;
}

}  // namespace Mbus::Slave::Device::Tag
