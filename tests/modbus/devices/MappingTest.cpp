/*
 * Checks how configured register blocks are laid out in one byte memory and how addresses are
 * turned into byte and bit positions in it. Blocks are placed one after another in list order,
 * bits packed eight to a byte and registers taking two bytes, unless an overlap moves a block back
 * over earlier bytes. The tests build a mapping from a block list and ask it for offsets, ranges
 * or prefixes. Lookups that find nothing return a negative offset or false, while the checked
 * calls throw a numbered exception.
 */
#include <gtest/gtest.h>

#include "foundation/VLException.h"
#include "model/ConfigConversions.h"
#include "modbus/Mapping.h"

namespace {

using Mbus::Slave::Device::RegisterType;
using namespace Mbus::Slave::Device::Mapping;

// These register type numbers are not the address prefixes set in config() below: holding
// registers are type 3 but have prefix 4.
constexpr std::int32_t kDi = 0, kCoil = 1, kIr = 2, kHr = 3;

Block block(std::int32_t start, std::int32_t count, std::int32_t type, std::int32_t overlap = 0) {
    return Block{start, count, static_cast<RegisterType>(type), overlap};
}

Config config(std::vector<Block> blocks) {
    Config c;
    c.prefixCoil = 0;
    c.prefixDiscreteInput = 1;
    c.prefixAnalogInput = 3;
    c.prefixHolding = 4;
    c.blocks = std::move(blocks);
    return c;
}

// The -1 for "nothing thrown" matters here because 0 is a real code, used for ranges that do not
// resolve.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.code;
    }
    return -1;
}

TEST(MappingLayout, DefaultBlocksOfANewDevice) {
    const Mapping m(Common::JSONObject::HTTPMessage::defaultMappingConfig());
    // 65536 bits fill 8192 bytes and 65536 registers fill 131072. Coils come first, then discrete
    // inputs at 8192, input registers at 16384 and holding registers at 16384 + 131072 = 147456.
    EXPECT_EQ(m.memorySize(), 8192 + 8192 + 131072 + 131072);
    int bit = -1;
    EXPECT_EQ(m.byteOffset(kCoil, 1, &bit), 0);
    EXPECT_EQ(bit, 0);
    // Addresses start at 1 here, so coil 10 is the bit with index 9: byte 1, bit 1, counted from
    // the lowest bit.
    EXPECT_EQ(m.byteOffset(kCoil, 10, &bit), 1);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(m.byteOffset(kDi, 1), 8192);
    EXPECT_EQ(m.byteOffset(kIr, 1), 16384);
    EXPECT_EQ(m.byteOffset(kHr, 1), 147456);
    EXPECT_EQ(m.byteOffset(kHr, 65536), 147456 + 2 * 65535);
    // The block covers 1 to 65536, so the addresses just outside either end give a negative offset
    // and no exception.
    EXPECT_LT(m.byteOffset(kHr, 0), 0);
    EXPECT_LT(m.byteOffset(kHr, 65537), 0);
}

TEST(MappingLayout, BlockEndsAndBitBlockSizes) {
    // Ten coils take two bytes, so the next block starts two bytes later.
    const Mapping m(config({block(5, 10, kCoil), block(100, 3, kHr)}));
    EXPECT_EQ(m.memorySize(), 2 + 6);
    EXPECT_GE(m.byteOffset(kCoil, 14), 0);  // start + count - 1 is inside
    EXPECT_LT(m.byteOffset(kCoil, 15), 0);  // start + count is not
    EXPECT_EQ(m.byteOffset(kHr, 100), 2);
    EXPECT_EQ(m.expandedWidth(0), 1);
    EXPECT_EQ(m.expandedWidth(1), 2);
    // Valid block indexes are 0 and 1; index 2 is refused by both calls with the same code.
    EXPECT_EQ(codeOf([&] { m.blockAt(2); }), 32);
    EXPECT_EQ(codeOf([&] { m.expandedWidth(2); }), 32);
}

TEST(MappingLayout, OverlapLaysALaterBlockOverTheEndOfTheEarlierOne) {
    // Two holding registers (4 bytes), then holding registers sharing the last 2 bytes.
    const Mapping m(config({block(1, 2, kHr), block(10, 4, kHr, 2)}));
    // The second block starts at 4 - 2 = 2, so registers 2 and 10 name the same two bytes.
    EXPECT_EQ(m.byteOffset(kHr, 10), 2);
    EXPECT_EQ(m.byteOffset(kHr, 2), 2);
    // The size is the sum of the block sizes, 12, although the last byte in use is 2 + 8 - 1 = 9.
    EXPECT_EQ(m.memorySize(), 4 + 8);  // overlaps are not subtracted
    // Coils laid over the bits of the holding registers 1 and 2.
    const Mapping bits(config({block(1, 2, kHr), block(1, 32, kCoil, 4)}));
    int bit = -1;
    EXPECT_EQ(bits.byteOffset(kCoil, 1, &bit), 0);
    // Coil 12 has bit index 11, which is byte 1, bit 3. That byte belongs to holding register 1 as
    // well.
    EXPECT_EQ(bits.byteOffset(kCoil, 12, &bit), 1);
    EXPECT_EQ(bit, 3);
}

TEST(MappingLayout, ABlockLaidOverMoreThanItsOwnSize) {
    // Holding registers 0-9 take bytes 0-19; 32 coils with overlap 20 lie over bytes 0-3, and the
    // next block follows the coils at byte 4.
    const Mapping m(config({block(0, 10, kHr), block(0, 32, kCoil, 20), block(0, 2, kIr)}));
    EXPECT_EQ(m.memorySize(), 20 + 4 + 4);
    int bit = -1;
    EXPECT_EQ(m.byteOffset(kCoil, 0, &bit), 0);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(m.byteOffset(kCoil, 31, &bit), 3);
    EXPECT_EQ(bit, 7);
    EXPECT_LT(m.byteOffset(kCoil, 32), 0);
    // Placement continues from the end of the previous block, not from the highest byte used so
    // far. These input registers therefore lie over bytes 4 to 7, which are holding registers 2
    // and 3.
    EXPECT_EQ(m.byteOffset(kIr, 0), 4);
    EXPECT_EQ(m.byteOffset(kHr, 9), 18);
    EXPECT_EQ(m.resolveRange(kCoil, 0, 32).last, 3);
}

TEST(MappingLayout, EmptyMappingResolvesNothing) {
    const Mapping m(config({}));
    EXPECT_EQ(m.memorySize(), 0);
    for (std::int32_t type : {kDi, kCoil, kIr, kHr}) {
        EXPECT_LT(m.byteOffset(type, 1), 0);
    }
    // The unchecked lookup reports a miss as a negative number; this one throws code 0 for the
    // same miss.
    EXPECT_EQ(codeOf([&] { m.checkedByteOffset(kHr, 1); }), 0);
    EXPECT_FALSE(m.isRangeValid(400001, 400001));
}

struct OverlapCase {
    const char* what;
    std::vector<Block> blocks;
    int expected;
};

// A list is refused when two blocks of one type share an address, when a start, count or overlap
// is negative, when a block ends above 65536, or when an overlap would put a block before byte 0.
// For the last rule, coils with overlap 20 after 20 bytes start at 0 and pass, while 21 would give
// -1. After those 4 coil bytes the next block may overlap by 4 but not 5.
TEST(MappingOverlap, Table) {
    const std::vector<OverlapCase> cases = {
        {"coils and holding registers on the same addresses", {block(1, 100, kCoil), block(1, 100, kHr)}, 0},
        {"holding 1-100 then 50-150", {block(1, 100, kHr), block(50, 101, kHr)}, 1},
        {"end inside an earlier block", {block(50, 100, kHr), block(1, 60, kHr)}, 1},
        {"a later block enclosing an earlier one", {block(10, 11, kHr), block(5, 21, kHr)}, 1},
        {"an earlier block enclosing a later one", {block(5, 21, kHr), block(10, 11, kHr)}, 1},
        {"adjacent blocks of one type", {block(1, 10, kHr), block(11, 10, kHr)}, 0},
        {"the third block hits the first", {block(1, 10, kIr), block(20, 10, kIr), block(5, 2, kIr)}, 1},
        {"negative start", {block(-1, 10, kHr)}, 1},
        {"negative count", {block(1, -10, kHr)}, 1},
        {"negative overlap", {block(1, 10, kHr), block(20, 10, kHr, -2)}, 1},
        {"overlap on the first block", {block(1, 10, kHr, 2)}, 1},
        {"overlap on an empty first block", {block(1, 0, kHr, 1)}, 1},
        {"overlap larger than the block", {block(1, 10, kHr), block(20, 1, kHr, 4)}, 0},
        {"coils laid over the first holding registers", {block(0, 10, kHr), block(0, 32, kCoil, 20)}, 0},
        {"overlap larger than the block and than what precedes", {block(0, 10, kHr), block(0, 32, kCoil, 21)}, 1},
        {"overlap larger than what precedes", {block(1, 1, kHr), block(20, 10, kHr, 4)}, 1},
        {"overlap equal to what precedes", {block(1, 2, kHr), block(20, 10, kHr, 4)}, 0},
        {"overlap equal to what precedes after a laid-over block",
         {block(0, 10, kHr), block(0, 32, kCoil, 20), block(0, 8, kIr, 4)}, 0},
        {"overlap past the start after a laid-over block",
         {block(0, 10, kHr), block(0, 32, kCoil, 20), block(0, 8, kIr, 5)}, 1},
        {"a block reaching past 65536", {block(2, 65536, kHr)}, 1},
        {"a block ending at 65536", {block(1, 65536, kHr)}, 0},
        {"a count that would wrap a 32-bit end", {block(2147483000, 2147483000, kCoil)}, 1},
        {"an empty block", {block(1, 0, kHr), block(1, 5, kHr)}, 0},
    };
    for (const OverlapCase& c : cases) {
        EXPECT_EQ(hasOverlap(config(c.blocks)), c.expected) << c.what;
        // The constructor must agree with the check: a list it reports as 1 can't become a mapping
        // and throws code 2.
        if (c.expected == 1) {
            EXPECT_EQ(codeOf([&] { Mapping m(config(c.blocks)); }), 2) << c.what;
        }
    }
}

TEST(MappingPrefixes, SplitFormAndType) {
    EXPECT_EQ(Mapping::splitAddress(400001), std::make_pair(4, 1));
    EXPECT_EQ(Mapping::splitAddress(100000), std::make_pair(1, 0));
    try {
        // Divided by 100000 this gives 2147483648, one more than a signed 32-bit prefix can hold.
        // It is caught by hand because this error is checked as a VLException.
        Mapping::splitAddress(214748364800000ull);
        FAIL();
    } catch (const VLException& e) {
        EXPECT_EQ(e.code, 10);
    }
    const Mapping m(config({}));
    EXPECT_EQ(m.typeOfPrefix(1), kCoil);
    EXPECT_EQ(m.typeOfPrefix(100001), kDi);
    EXPECT_EQ(m.typeOfPrefix(300001), kIr);
    EXPECT_EQ(m.typeOfPrefix(400001), kHr);
    // No register type has prefix 2 in this configuration. The next line fails differently, since
    // 4 is a type number outside 0 to 3.
    EXPECT_EQ(codeOf([&] { m.typeOfPrefix(200001); }), 69);
    EXPECT_EQ(codeOf([&] { m.prefixOf(4); }), 71);
    EXPECT_EQ(m.prefixedAddress(kHr, 7), 400007u);
    // The coil prefix is 0, so a prefixed coil address equals the plain one.
    EXPECT_EQ(m.prefixedAddress(kCoil, 7), 7u);

    Config clash = config({});
    clash.prefixHolding = 4;
    clash.prefixCoil = 4;
    EXPECT_EQ(Mapping(clash).typeOfPrefix(400001), kCoil);  // the coil prefix is tried first
}

TEST(MappingPrefixes, RangeValidity) {
    const Mapping m(config({block(1, 10, kHr), block(1, 10, kCoil)}));
    EXPECT_TRUE(m.isRangeValid(400001, 400010));
    EXPECT_FALSE(m.isRangeValid(400002, 400001));  // first above last
    EXPECT_FALSE(m.isRangeValid(400001, 400011));
    EXPECT_FALSE(m.isRangeValid(1, 400001));  // different register types
    // An unknown prefix throws, whereas a range that is merely outside the blocks returns false.
    EXPECT_EQ(codeOf([&] { m.isRangeValid(900001, 900002); }), 69);
}

TEST(MappingRanges, OnlyUnbrokenStretchesResolve) {
    // Holding 1-10 (bytes 0-19), coils 1-16 (20-21), holding 11-20 (22-41), holding 30-39 (42-61).
    const Mapping m(config({block(1, 10, kHr), block(1, 16, kCoil), block(11, 10, kHr), block(30, 10, kHr)}));
    const auto range = m.resolveRange(kHr, 2, 4);
    EXPECT_EQ(range.first, 2);
    // The range ends at the offset where its last register starts, not at its last byte: registers
    // 2 to 5 start at bytes 2, 4, 6 and 8.
    EXPECT_EQ(range.last, 8);
    EXPECT_EQ(codeOf([&] { m.resolveRange(kHr, 8, 6); }), 0);    // across the coil bytes
    EXPECT_EQ(codeOf([&] { m.resolveRange(kHr, 18, 13); }), 0);  // across the address gap 21-29
    EXPECT_EQ(codeOf([&] { m.resolveRange(kHr, 35, 10); }), 0);  // past the last block
    // A count of zero is refused like a gap, even at a mapped address.
    EXPECT_EQ(codeOf([&] { m.resolveRange(kHr, 1, 0); }), 0);
    const auto bits = m.resolveRange(kCoil, 3, 14);
    EXPECT_EQ(bits.first, 20);
    // Coil 3 has index 2 and coil 16 has index 15, so the range runs from bit 2 of byte 20 to bit
    // 7 of byte 21.
    EXPECT_EQ(bits.firstBit, 2);
    EXPECT_EQ(bits.last, 21);
    EXPECT_EQ(bits.lastBit, 7);

    // Blocks that follow each other in address and in memory form one stretch.
    const Mapping joined(config({block(1, 10, kHr), block(11, 10, kHr)}));
    // Registers 5 to 14 cross from one block into the next. Register 14 has index 13, so it starts
    // at byte 26.
    EXPECT_EQ(joined.resolveRange(kHr, 5, 10).last, 2 * 13);
    // Out of order in memory: the later addresses come first.
    const Mapping reversed(config({block(11, 10, kHr), block(1, 10, kHr)}));
    // Registers 11 to 20 take bytes 0 to 19 and registers 1 to 10 bytes 20 to 39. Going from 10 to
    // 11 would jump back in memory, so no single stretch covers 5 to 14.
    EXPECT_EQ(codeOf([&] { reversed.resolveRange(kHr, 5, 10); }), 0);
}

TEST(MappingRanges, RegisterTypesResolveIndependently) {
    // Blocks of different types on the same addresses do not shadow each other.
    const Mapping m(config({block(10, 11, kHr), block(5, 21, kIr)}));
    EXPECT_EQ(m.byteOffset(kHr, 15), 10);
    // The 11 holding registers take 22 bytes. Input register 15 is the eleventh of its block, 20
    // bytes further on.
    EXPECT_EQ(m.byteOffset(kIr, 15), 22 + 20);
}

}  // namespace
