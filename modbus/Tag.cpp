/*
 * Turns tag values into register or bit memory and back, and checks whether a tag's addresses
 * exist in a device's mapping. A typed value is first flattened into value bytes, least
 * significant first; a byte order table then says which of them sits at each memory position and
 * whether its bits are reversed. Encoding walks the memory positions, while Tag::applyWrite walks
 * the value bytes and merges whatever part of a write overlaps the tag. Both directions must use
 * the same table, or a value would not read back as it was written.
 */
#include "modbus/Tag.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "foundation/Messages.h"

namespace Mbus::Slave::Device::Tag {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
constexpr int kUndefinedSize = 70;
constexpr int kInvalidDataType = 79;

// Turns a run-time index into a compile-time one by trying each alternative in turn. Callers pass
// a DataType cast to an integer, so the enumerators must keep the order of TypedValue's
// alternatives. An index past the last one throws.
template <std::size_t I = 0>
HM::TypedValue makeAlternative(std::size_t index) {
    if constexpr (I < std::variant_size_v<HM::TypedValue>) {
        if (index == I) {
            return HM::TypedValue(std::in_place_index<I>);
        }
        return makeAlternative<I + 1>(index);
    } else {
        throw QuorvaneSDKException(kUndefinedSize, sdkMessages[kUndefinedSize]);
    }
}
}  // namespace

TagException::TagException(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

// A size of zero marks a type without a defined size; throwing here spares callers a zero count.
int dataTypeSize(DataType dataType) {
    const int size = dataTypeByteSize(dataType);
    if (size == 0) {
        throw QuorvaneSDKException(kUndefinedSize, sdkMessages[kUndefinedSize]);
    }
    return size;
}

// Counts addresses, not bytes. A register holds two bytes, so an odd size rounds up: four bytes
// take 2 registers, one byte takes 1. In bit memory four bytes take 32 addresses, but a boolean
// takes a single one.
int addressCount(DataType dataType, RegisterType registerType) {
    const int size = dataTypeSize(dataType);
    if (!isBitRegisterType(registerType)) {
        return (size + 1) / 2;
    }
    return dataType == DataType::boolean ? 1 : 8 * size;
}

// Splits a prefixed address into register type and plain address. An unknown prefix gives false,
// but a data type without a size still throws, from addressCount.
bool fits(std::uint64_t prefixedStart, DataType dataType, const Mapping::Mapping& mapping) {
    RegisterType type;
    try {
        type = static_cast<RegisterType>(mapping.typeOfPrefix(prefixedStart));
    } catch (const Mapping::Exception&) {
        return false;
    }
    return fitsAt(type, static_cast<std::int64_t>(prefixedStart % Mapping::kPrefixFactor), dataType, mapping);
}

bool fitsAt(RegisterType registerType, std::int64_t address, DataType dataType, const Mapping::Mapping& mapping) {
    const int count = addressCount(dataType, registerType);
    const std::int32_t type = Mapping::toInt(registerType);
    // The last address must stay below the prefix factor, or it would run into the prefix part of
    // a prefixed address. With a count of 4, a start of kPrefixFactor - 4 passes and one higher
    // fails.
    if (address < 0 || address + count - 1 >= static_cast<std::int64_t>(Mapping::kPrefixFactor)) {
        return false;
    }
    for (std::int64_t a = address; a < address + count; ++a) {
        if (mapping.byteOffset(type, static_cast<std::int32_t>(a)) < 0) {
            return false;
        }
    }
    // Every address is there; the tag's bytes must also be one stretch of the memory, or it could
    // be neither written nor read back as one value.
    try {
        mapping.resolveRange(type, static_cast<std::int32_t>(address), count);
    } catch (const Mapping::Exception&) {
        return false;
    }
    return true;
}

// Only the two floating-point types use the float table; booleans go with the integers.
const ByteOrderTable& tableFor(DataType dataType, const ByteOrderTable& integerTable, const ByteOrderTable& floatTable) {
    if (dataType == DataType::float32 || dataType == DataType::float64) {
        return floatTable;
    }
    if (dataTypeByteSize(dataType) == 0) {
        throw TagException(kInvalidDataType);
    }
    return integerTable;
}

ValueBytes valueBytesOf(const HM::TypedValue& value) {
    // Bytes beyond the value's own size stay zero.
    ValueBytes bytes{};
    std::visit(
        [&bytes](const auto& alternative) {
            using T = std::decay_t<decltype(alternative.value)>;
            if constexpr (std::is_same_v<T, bool>) {
                bytes[0] = alternative.value ? 1 : 0;
            } else {
                // Little-endian host: the object representation is the value bytes in order.
                std::memcpy(bytes.data(), &alternative.value, sizeof(T));
            }
        },
        value);
    return bytes;
}

// The inverse of valueBytesOf: the data type picks the alternative, which then takes as many bytes
// as it needs from the front.
HM::TypedValue typedValueOf(DataType dataType, const ValueBytes& bytes) {
    HM::TypedValue value = makeAlternative(static_cast<std::size_t>(dataType));
    std::visit(
        [&bytes](auto& alternative) {
            using T = std::decay_t<decltype(alternative.value)>;
            if constexpr (std::is_same_v<T, bool>) {
                alternative.value = bytes[0] != 0;
            } else {
                std::memcpy(&alternative.value, bytes.data(), sizeof(T));
            }
        },
        value);
    return value;
}

HM::TypedValue convertTo(DataType dataType, const HM::TypedValue& value) {
    if (HM::getDataType(value) == dataType) {
        return value;
    }
    HM::TypedValue result = makeAlternative(static_cast<std::size_t>(dataType));
    std::visit(
        [](auto& target, const auto& source) {
            using T = std::decay_t<decltype(target.value)>;
            using S = std::decay_t<decltype(source.value)>;
            // To a boolean, anything other than zero is true. Conversions between integers are
            // plain casts, so a value too wide for the target is not saturated; only reals going
            // to integers are.
            if constexpr (std::is_same_v<T, bool>) {
                target.value = source.value != S{};
            } else if constexpr (std::is_floating_point_v<T> || !std::is_floating_point_v<S>) {
                target.value = static_cast<T>(source.value);
            } else {
                // A real that the integer cannot hold would be undefined to convert; saturate.
                const long double v = source.value;
                if (!(v == v)) {
                    // NaN fails every comparison, so it is caught before the range tests and
                    // becomes 0.
                    target.value = 0;
                } else if (v <= static_cast<long double>(std::numeric_limits<T>::min())) {
                    target.value = std::numeric_limits<T>::min();
                } else if (v >= static_cast<long double>(std::numeric_limits<T>::max())) {
                    // For a 16-bit signed target, 70000.0 ends here as 32767. Equality counts as
                    // too large because the maximum may round up when converted to long double,
                    // and that rounded value would not fit.
                    target.value = std::numeric_limits<T>::max();
                } else {
                    target.value = static_cast<T>(source.value);
                }
            }
        },
        result, value);
    return result;
}

// Fills memory position m with the value byte whose rank the table gives. For 0x1234 with ranks 1,
// 0 the memory is 12 34; if the table also reverses bits, it is 48 2C.
std::vector<std::uint8_t> encodeValueBytes(const ByteOrderTable& table, DataType dataType, const HM::TypedValue& value) {
    const int size = dataTypeSize(dataType);
    const int sizeClass = VL::sizeClassOf(static_cast<unsigned>(size));
    const ValueBytes bytes = valueBytesOf(convertTo(dataType, value));
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(size));
    for (int m = 0; m < size; ++m) {
        const std::uint8_t byte = bytes[static_cast<std::size_t>(table.byteRankAt(sizeClass, m))];
        memory[static_cast<std::size_t>(m)] = table.reversesBits() ? reverseBits(byte) : byte;
    }
    return memory;
}

// Produces one output byte, 0 or 1, per bit address, so the result is as long as addressCount for
// a bit register type.
std::vector<std::uint8_t> encodeValueBits(const ByteOrderTable& table, DataType dataType, const HM::TypedValue& value) {
    const ValueBytes bytes = valueBytesOf(convertTo(dataType, value));
    // A boolean has one address, so neither byte order nor bit reversal applies to it.
    if (dataType == DataType::boolean) {
        return {static_cast<std::uint8_t>(bytes[0] != 0 ? 1 : 0)};
    }
    const int size = dataTypeSize(dataType);
    const int sizeClass = VL::sizeClassOf(static_cast<unsigned>(size));
    std::vector<std::uint8_t> bits;
    bits.reserve(static_cast<std::size_t>(size) * 8);
    for (int m = 0; m < size; ++m) {
        const std::uint8_t byte = bytes[static_cast<std::size_t>(table.byteRankAt(sizeClass, m))];
        for (int k = 0; k < 8; ++k) {
            // Byte 0x05 comes out as 1,0,1,0,0,0,0,0, or as 0,0,0,0,0,1,0,1 when bits are
            // reversed.
            const int bit = table.reversesBits() ? 7 - k : k;
            bits.push_back(static_cast<std::uint8_t>((byte >> bit) & 1u));
        }
    }
    return bits;
}

// The current value starts as the initial value converted to the tag's type, while config keeps
// the initial value as it was given.
Tag::Tag(std::int32_t id, const Config& config, std::shared_ptr<Mapping::Mapping> mapping)
    : mapping(std::move(mapping)),
      config(config),
      value(convertTo(config.dataType, config.initialValue)),
      id(id),
      addressInvalid(false) {}

// The mapping is stored before the body runs because the body asks it for the register type; it
// must not be null, and an unknown prefix makes the constructor throw.
Tag::Tag(std::int32_t id, const HM::TagConfig& posted, std::shared_ptr<Mapping::Mapping> mappingIn)
    : mapping(std::move(mappingIn)), id(id), addressInvalid(false) {
    config.tagName = posted.name;
    config.dataType = posted.dataType;
    // Only the plain address is kept; prefixedStart() puts the prefix back from the register type.
    config.startingAddress = Mapping::Mapping::splitAddress(posted.startingAddress).second;
    config.registerType = static_cast<RegisterType>(mapping->typeOfPrefix(posted.startingAddress));
    config.initialValue = posted.initialValue;
    value = convertTo(config.dataType, config.initialValue);
}

std::uint64_t Tag::prefixedStart() const {
    return mapping->prefixedAddress(Mapping::toInt(config.registerType), config.startingAddress);
}

// Matches the length of what encodeValueBits or encodeValueBytes returns for this tag.
int Tag::expandedByteCount() const {
    if (isBitRegisterType(config.registerType)) {
        return addressCount(config.dataType, config.registerType);
    }
    return dataTypeSize(config.dataType);
}

HM::TagConfigWithID Tag::toConfigWithId() const {
    HM::TagConfigWithID result;
    result.id = id;
    result.name = config.tagName;
    result.dataType = config.dataType;
    result.startingAddress = prefixedStart();
    // The end is inclusive: a four-byte tag in registers starting at 100 ends at 101.
    result.endingAddress = result.startingAddress + addressCount(config.dataType, config.registerType) - 1;
    result.isAddressInvalid = addressInvalid;
    result.initialValue = config.initialValue;
    return result;
}

HM::TagConfigValuePair Tag::toConfigValuePair() const { return HM::TagConfigValuePair{toConfigWithId(), value}; }

// Here count means bytes for register types and addresses for bit types, where data holds one byte
// per bit. Returns how many bytes or bits of the tag the write covered, even if they already had
// that value; 0 means the tag was not touched.
int Tag::applyWrite(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data,
                    const ByteOrderTable& integerTable, const ByteOrderTable& floatTable) {
    if (registerType != config.registerType || count <= 0) {
        return 0;
    }
    const ByteOrderTable& table = tableFor(config.dataType, integerTable, floatTable);
    const int size = dataTypeSize(config.dataType);
    const int sizeClass = VL::sizeClassOf(static_cast<unsigned>(size));
    const bool bits = isBitRegisterType(registerType);
    const std::int64_t first = address;
    const std::int64_t last = bits ? first + count - 1 : first + (count + 1) / 2 - 1;
    // Starting from the current value lets a write that covers part of the tag leave the rest as
    // it was.
    ValueBytes bytes = valueBytesOf(value);
    int changes = 0;
    for (int i = 0; i < size; ++i) {
        const int pos = static_cast<int>(table.indexOfByteRank(sizeClass, i));
        if (!bits) {
            const std::int64_t r = static_cast<std::int64_t>(config.startingAddress) + pos / 2;
            // Index of this byte within data, with a register's high byte first. For a write of 3
            // bytes at 10, last is 11, but the low byte of register 11 has index 3 and is skipped.
            const std::int64_t index = (r - first) * 2 + pos % 2;
            // An odd count leaves the low byte of the last register unwritten.
            if (r >= first && r <= last && index < count) {
                const std::uint8_t byte = data[index];
                bytes[static_cast<std::size_t>(i)] = table.reversesBits() ? reverseBits(byte) : byte;
                ++changes;
            }
        } else {
            const int n = config.dataType == DataType::boolean ? 1 : 8;
            const std::int64_t base = static_cast<std::int64_t>(config.startingAddress) + static_cast<std::int64_t>(pos) * 8;
            for (int j = 0; j < n; ++j) {
                // Mirrors the bit order of encodeValueBits. With base 108 and reversed bits, bit 0
                // of the byte is at address 115 and bit 7 at 108; a boolean stays at base either
                // way.
                const std::int64_t a = table.reversesBits() ? base + n - 1 - j : base + j;
                if (a >= first && a <= last) {
                    const std::uint8_t mask = static_cast<std::uint8_t>(1u << j);
                    if (data[a - first] != 0) {
                        bytes[static_cast<std::size_t>(i)] |= mask;
                    } else {
                        bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(~mask);
                    }
                    ++changes;
                }
            }
        }
    }
    // The mark stays: a write that touches the half of a tag inside the blocks does not bring
    // the other half into the memory, and a tag marked valid must be readable and writable whole.
    if (changes > 0) {
        value = typedValueOf(config.dataType, bytes);
    }
    return changes;
}

}  // namespace Mbus::Slave::Device::Tag
