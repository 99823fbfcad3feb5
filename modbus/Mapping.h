#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/QuorvaneSDKException.h"
#include "model/MappingConfig.h"

namespace Mbus::Slave::Device::Mapping {

// Failure of an address lookup or of a block list; the device's data-table operations catch this
// type (and only this) to answer the master with an exception response.
class Exception : public QuorvaneSDKException {
public:
    explicit Exception(int code);
    using QuorvaneSDKException::QuorvaneSDKException;
};

inline constexpr std::int32_t toInt(RegisterType type) { return static_cast<std::int32_t>(type); }

// Number of bits one address of a register type takes: 1 for bits, 16 for registers, else 0.
int bitsPerAddress(std::int32_t registerType);

// 1 when the block list may not be laid out: two blocks of one type share addresses (including a
// block that encloses an earlier one), or a block has values no layout can hold (negative start,
// count or overlap, an overlap beyond what precedes it in memory, an end past 65536).
int hasOverlap(const Config& config);

// The highest address a Modbus request can name: its wire address 65535 plus one.
inline constexpr std::int64_t kHighestAddress = 65536;

// Prefixed addresses are prefix * 100000 + address.
inline constexpr std::uint64_t kPrefixFactor = 100000;

// A device's address prefixes and register blocks, and where each address lies in its memory.
// Holders share one object; a block-list change overwrites it in place.
class Mapping {
public:
    explicit Mapping(const Config& config);

    // The record the mapping was built from.
    Config config() const;

    // Byte offset of an address in the device memory, negative when no block holds it. For bit
    // types the bit within that byte is stored through outBit.
    std::int32_t byteOffset(std::int32_t registerType, std::int32_t address, int* outBit = nullptr) const;
    // As byteOffset; an address no block holds throws code 0.
    std::int32_t checkedByteOffset(std::int32_t registerType, std::int32_t address, int* outBit = nullptr) const;

    std::int64_t memorySize() const;
    Block blockAt(std::size_t index) const;
    // Expanded bytes per address of the block at index: 1 for bits, 2 for registers.
    int expandedWidth(std::size_t index) const;

    std::int32_t prefixOf(std::int32_t registerType) const;
    std::int32_t typeOfPrefix(std::uint64_t prefixedAddress) const;
    static std::pair<std::int32_t, std::int32_t> splitAddress(std::uint64_t prefixedAddress);
    std::uint64_t prefixedAddress(std::int32_t registerType, std::int32_t address) const;
    bool isRangeValid(std::uint64_t first, std::uint64_t last) const;

    // Where the addresses [address, address + count) of one type lie: the offsets (and bits) of
    // the first and the last. Only a range whose bytes are one unbroken stretch of the memory in
    // address order resolves; one that crosses a gap, runs out of order or past a block throws
    // code 0, so that no caller copies more or other bytes than the range holds.
    struct Range {
        std::int32_t first;
        int firstBit;
        std::int32_t last;
        int lastBit;
    };
    Range resolveRange(std::int32_t registerType, std::int32_t address, std::int64_t count) const;

    std::int32_t prefixCoil;
    std::int32_t prefixDiscreteInput;
    std::int32_t prefixAnalogInput;
    std::int32_t prefixHolding;
    std::vector<Block> blocks;
};

}  // namespace Mbus::Slave::Device::Mapping
