/*
 * Translates Modbus addresses into byte and bit positions in one device memory, where the blocks
 * lie one after another in list order and each may reach back over bytes before it. The
 * constructor accepts only a list that hasOverlap passes, and the lookups build on that.
 * byteOffset walks the blocks and does the arithmetic, checkedByteOffset turns its negative answer
 * into an exception, and resolveRange applies it to both ends of a range. The prefix methods
 * convert between a type with an address and the single number prefix * 100000 + address.
 */
#include "modbus/Mapping.h"

#include <limits>

#include "foundation/Messages.h"
#include "foundation/VLCommon.h"

namespace Mbus::Slave::Device::Mapping {

Exception::Exception(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

namespace {

// Code 0 is a real failure here, so a handler must not read it as success.
constexpr int kNotFound = 0;
constexpr int kOverlap = 2;
constexpr int kIndexOutOfRange = 32;
constexpr int kUnknownPrefix = 69;
constexpr int kUndefinedPrefix = 71;

std::int32_t typeOf(const Block& block) { return toInt(block.registerType); }

// Rounded up to whole bytes, so each block starts on a byte boundary: 10 coils take (10 + 7) / 8 =
// 2 bytes, and 3 registers take (48 + 7) / 8 = 6.
std::int64_t blockSize(const Block& block) {
    return (static_cast<std::int64_t>(block.numberOfRegisters) * bitsPerAddress(typeOf(block)) + 7) / 8;
}

// The last address, inclusive: start 1 with count 10 ends at 10. An empty block ends one before
// its start, so contains finds nothing in it.
std::int64_t blockEnd(const Block& block) {
    return static_cast<std::int64_t>(block.startAddress) + block.numberOfRegisters - 1;
}

bool contains(const Block& block, std::int64_t address) {
    return block.startAddress <= address && address <= blockEnd(block);
}

// Values that no layout can hold; sizes are 64-bit so that no sum wraps.
bool hasUnusableValues(const std::vector<Block>& blocks) {
    // Bytes from the start of the memory to where the next block would begin without an overlap.
    // It cannot turn negative, because an overlap beyond it is refused. After 8 bytes, a block of
    // 1 byte with overlap 4 starts at 4 and leaves 8 + 1 - 4 = 5.
    std::int64_t preceding = 0;
    for (const Block& block : blocks) {
        if (block.startAddress < 0 || block.numberOfRegisters < 0 || block.overlap < 0) {
            return true;
        }
        // Refuses unknown register types, so the lookups meet only blocks of 1 or 16 bits per
        // address.
        if (bitsPerAddress(typeOf(block)) == 0) {
            return true;
        }
        if (blockEnd(block) > kHighestAddress) {
            return true;
        }
        // A block may lie over more bytes than its own size (coils over the first registers of
        // the block before): only its start must stay inside the memory.
        const std::int64_t size = blockSize(block);
        if (block.overlap > preceding) {
            return true;
        }
        preceding += size - block.overlap;
    }
    std::int64_t total = 0;
    for (const Block& block : blocks) {
        total += blockSize(block);
    }
    // The same sum as memorySize. byteOffset returns only offsets below it, so this limit is what
    // lets them fit 32 bits.
    return total > std::numeric_limits<std::int32_t>::max();
}

}  // namespace

int bitsPerAddress(std::int32_t registerType) {
    switch (registerType) {
        case toInt(RegisterType::discreteInput):
        case toInt(RegisterType::coil): return 1;
        case toInt(RegisterType::inputRegister):
        case toInt(RegisterType::holdingRegister): return 16;
        // Zero doubles as the mark of an unknown type, which hasUnusableValues and resolveRange
        // test for.
        default: return 0;
    }
}

int hasOverlap(const Config& config) {
    const std::vector<Block>& blocks = config.blocks;
    if (hasUnusableValues(blocks)) {
        return 1;
    }
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Each register type has its own address space, so coil 1 and holding register 1 do
            // not collide.
            if (typeOf(blocks[i]) != typeOf(blocks[j])) {
                continue;
            }
            // An empty block holds no address, yet its start could lie inside another block:
            // without this skip, an empty block at 5 would be refused beside one covering 1 to 10.
            if (blocks[i].numberOfRegisters == 0 || blocks[j].numberOfRegisters == 0) {
                continue;
            }
            const bool startInside = contains(blocks[j], blocks[i].startAddress);
            const bool endInside = contains(blocks[j], blockEnd(blocks[i]));
            // Needed when the later block surrounds the earlier one: 1 to 20 around 5 to 10 has
            // neither of its ends inside.
            const bool encloses = blocks[i].startAddress <= blocks[j].startAddress && blockEnd(blocks[i]) >= blockEnd(blocks[j]);
            if (startInside || endInside || encloses) {
                return 1;
            }
        }
    }
    return 0;
}

Mapping::Mapping(const Config& config)
    : prefixCoil(config.prefixCoil),
      prefixDiscreteInput(config.prefixDiscreteInput),
      prefixAnalogInput(config.prefixAnalogInput),
      prefixHolding(config.prefixHolding),
      blocks(config.blocks) {
    // Throwing here means that no mapping comes into being from a refused block list.
    if (hasOverlap(config)) {
        throw Exception(kOverlap);
    }
}

Config Mapping::config() const {
    Config config;
    config.prefixCoil = prefixCoil;
    config.prefixDiscreteInput = prefixDiscreteInput;
    config.prefixAnalogInput = prefixAnalogInput;
    config.prefixHolding = prefixHolding;
    config.blocks = blocks;
    return config;
}

// Example: 4 input registers from address 1 fill bytes 0 to 7, then 16 coils from address 1 follow
// with overlap 2. Coil 10 has bit index 9, so its offset is 8 + 9 / 8 - 2 = 7 and its bit is 9 % 8
// = 1.
std::int32_t Mapping::byteOffset(std::int32_t registerType, std::int32_t address, int* outBit) const {
    const int bits = bitsPerAddress(registerType);
    std::int64_t running = 0;
    for (const Block& block : blocks) {
        if (typeOf(block) == registerType && contains(block, address)) {
            const std::int64_t bitIndex = (static_cast<std::int64_t>(address) - block.startAddress) * bits;
            const std::int64_t offset = running + bitIndex / 8 - block.overlap;
            // For registers outBit is left untouched, so the caller has to give it a value first.
            if (outBit != nullptr && bits == 1) {
                *outBit = static_cast<int>(bitIndex % 8);
            }
            if (offset < 0 || offset >= memorySize()) {
                return -1;
            }
            return static_cast<std::int32_t>(offset);
        }
        running += blockSize(block) - block.overlap;
    }
    return -1;
}

std::int32_t Mapping::checkedByteOffset(std::int32_t registerType, std::int32_t address, int* outBit) const {
    const std::int32_t offset = byteOffset(registerType, address, outBit);
    if (offset < 0) {
        throw Exception(kNotFound);
    }
    return offset;
}

Mapping::Range Mapping::resolveRange(std::int32_t registerType, std::int32_t address, std::int64_t count) const {
    const int bits = bitsPerAddress(registerType);
    const std::int64_t lastAddress = static_cast<std::int64_t>(address) + count - 1;
    // Checked before the last address is narrowed to 32 bits below. A count under 1 would put the
    // last address before the first.
    if (bits == 0 || count < 1 || lastAddress > std::numeric_limits<std::int32_t>::max()) {
        throw Exception(kNotFound);
    }
    // Zeroed, because the bit fields are not written for registers.
    Range range{};
    range.first = checkedByteOffset(registerType, address, &range.firstBit);
    range.last = checkedByteOffset(registerType, static_cast<std::int32_t>(lastAddress), &range.lastBit);
    // Both ends are found; the range is one stretch only when the distance between them in bits is
    // exactly what the count needs.
    const std::int64_t firstBitPos = static_cast<std::int64_t>(range.first) * 8 + (bits == 1 ? range.firstBit : 0);
    const std::int64_t lastBitPos = static_cast<std::int64_t>(range.last) * 8 + (bits == 1 ? range.lastBit : 0);
    if (lastBitPos - firstBitPos != (count - 1) * bits) {
        throw Exception(kNotFound);
    }
    // The last offset names only the first byte of a register; its second byte must lie inside the
    // memory too. In 8 bytes the last register may start at 6, not at 7.
    if (bits == 16 && range.last + 1 >= memorySize()) {
        throw Exception(kNotFound);
    }
    return range;
}

// Adds the full block sizes without taking off overlaps, so blocks of 8 and 2 bytes with overlap 2
// give 10.
std::int64_t Mapping::memorySize() const {
    std::int64_t total = 0;
    for (const Block& block : blocks) {
        total += blockSize(block);
    }
    return total;
}

Block Mapping::blockAt(std::size_t index) const {
    if (index >= blocks.size()) {
        throw Exception(kIndexOutOfRange);
    }
    return blocks[index];
}

// An index past the list does not give 0 but throws from blockAt.
int Mapping::expandedWidth(std::size_t index) const {
    switch (bitsPerAddress(typeOf(blockAt(index)))) {
        case 1: return 1;
        case 16: return 2;
        default: return 0;
    }
}

std::int32_t Mapping::prefixOf(std::int32_t registerType) const {
    switch (registerType) {
        case toInt(RegisterType::discreteInput): return prefixDiscreteInput;
        case toInt(RegisterType::coil): return prefixCoil;
        case toInt(RegisterType::inputRegister): return prefixAnalogInput;
        case toInt(RegisterType::holdingRegister): return prefixHolding;
        default: throw Exception(kUndefinedPrefix);
    }
}

// With prefixHolding set to 4, the number 400012 has prefix part 4 and yields the holding register
// type. The prefixes are tried in the order below, and the first match decides.
std::int32_t Mapping::typeOfPrefix(std::uint64_t prefixedAddress) const {
    const std::uint64_t prefix = prefixedAddress / kPrefixFactor;
    // Compared as unsigned 64-bit, so a prefix part that does not fit an int matches nothing.
    const auto equals = [prefix](std::int32_t p) { return p >= 0 && static_cast<std::uint64_t>(p) == prefix; };
    if (equals(prefixCoil)) return toInt(RegisterType::coil);
    if (equals(prefixDiscreteInput)) return toInt(RegisterType::discreteInput);
    if (equals(prefixAnalogInput)) return toInt(RegisterType::inputRegister);
    if (equals(prefixHolding)) return toInt(RegisterType::holdingRegister);
    throw Exception(kUnknownPrefix);
}

std::pair<std::int32_t, std::int32_t> Mapping::splitAddress(std::uint64_t prefixedAddress) {
    // 400012 splits into prefix 4 and address 12. Unlike typeOfPrefix, this does not ask whether
    // the prefix is configured.
    return {VL::toInt(prefixedAddress / kPrefixFactor), VL::toInt(prefixedAddress % kPrefixFactor)};
}

std::uint64_t Mapping::prefixedAddress(std::int32_t registerType, std::int32_t address) const {
    // Widened before multiplying, as a prefix of 30000 already gives 3000000000, beyond 32 bits.
    // splitAddress reverses this only for addresses below 100000.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(prefixOf(registerType)) * 100000 + address);
}

bool Mapping::isRangeValid(std::uint64_t first, std::uint64_t last) const {
    if (first > last) {
        return false;
    }
    // An unknown prefix at either end throws code 69 instead of giving false.
    const std::int32_t type = typeOfPrefix(first);
    if (typeOfPrefix(last) != type) {
        return false;
    }
    const std::uint64_t from = first % kPrefixFactor;
    // Different prefixes with the same register type cannot occur (one prefix per type), so the
    // address parts run in order; a range that wraps into the next prefix is refused.
    if (last / kPrefixFactor != first / kPrefixFactor) {
        return false;
    }
    const std::uint64_t to = last % kPrefixFactor;
    // Looks up every address, so a gap in the middle is found. Unlike resolveRange, it does not
    // ask how the bytes lie in memory.
    for (std::uint64_t a = from; a <= to; ++a) {
        if (byteOffset(type, static_cast<std::int32_t>(a)) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace Mbus::Slave::Device::Mapping
