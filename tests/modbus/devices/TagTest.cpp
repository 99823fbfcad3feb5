/*
 * Checks how typed values become memory bytes or coil bits under a byte order table, and how a
 * write to registers or coils is decoded back into a tag's value. The order helper builds the four
 * order flags, makeTag builds a tag over the default mapping, and the first tests compare
 * encodings with hand-worked bytes. The round trip then feeds encoded bytes to applyWrite, so
 * encoding and decoding must agree under all sixteen orders. The last tests cover the addresses a
 * tag occupies and whether they fit the configured blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "model/ConfigConversions.h"
#include "modbus/ByteOrderTable.h"
#include "modbus/Tag.h"

namespace {

namespace HM = Common::JSONObject::HTTPMessage;
using Mbus::Slave::Device::ByteOrderTable;
using Mbus::Slave::Device::makeByteOrderTable;
using Mbus::Slave::Device::RegisterType;
using Mbus::Slave::Device::Tag::DataType;
using Mbus::Slave::Device::Tag::Tag;
namespace TagNs = Mbus::Slave::Device::Tag;

// Each flag is 0 or 1. A 1 reverses the bits in a byte, or swaps the bytes of a word, the words of
// a double word, or the double words of an eight-byte value. With all four at 0 the least
// significant byte comes first in memory.
HM::ByteOrder order(int bit, int byte, int word, int dword) {
    HM::ByteOrder o;
    o.bitOrder = bit;
    o.byteOrder = byte;
    o.wordOrder = word;
    o.doubleWordOrder = dword;
    return o;
}

std::shared_ptr<Mbus::Slave::Device::Mapping::Mapping> defaultMapping() {
    return std::make_shared<Mbus::Slave::Device::Mapping::Mapping>(HM::defaultMappingConfig());
}

// The start is the number inside the register type, without the prefix digit: a holding register
// tag made with 1 reports its address as 400001.
Tag makeTag(DataType type, RegisterType registerType, std::int32_t start, const HM::TypedValue& initial) {
    Mbus::Slave::Device::Tag::Config config;
    config.tagName = "t";
    config.dataType = type;
    config.startingAddress = start;
    config.registerType = registerType;
    config.initialValue = initial;
    return Tag(1, config, defaultMapping());
}

TEST(ByteOrderTable, PermutationsOfTheWorkedExample) {
    struct Case {
        int byteOrder, wordOrder;
        // perm4[m] is the rank of the value byte found at memory offset m, rank 0 being the least
        // significant. With only the byte order set, offset 0 has rank 1, which is 0x33 of
        // 0x11223344.
        std::vector<int> perm4;
        std::vector<std::uint8_t> memory;  // int32 0x11223344
    };
    const std::vector<Case> cases = {
        {0, 0, {0, 1, 2, 3}, {0x44, 0x33, 0x22, 0x11}},
        {1, 0, {1, 0, 3, 2}, {0x33, 0x44, 0x11, 0x22}},
        {0, 1, {2, 3, 0, 1}, {0x22, 0x11, 0x44, 0x33}},
        {1, 1, {3, 2, 1, 0}, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const Case& c : cases) {
        const ByteOrderTable table = makeByteOrderTable(order(0, c.byteOrder, c.wordOrder, 0));
        for (int m = 0; m < 4; ++m) {
            // The first argument is the base-2 logarithm of the value size: 2 asks about four-byte
            // values, 3 about eight-byte ones.
            EXPECT_EQ(table.byteRankAt(2, m), c.perm4[m]) << c.byteOrder << c.wordOrder;
        }
        EXPECT_EQ(table.byteRankAt(0, 0), 0);
        EXPECT_EQ(TagNs::encodeValueBytes(table, DataType::int32, HM::TypedValueInt32{.value = 0x11223344}), c.memory);
    }
    // With all three swaps on, the rank at offset m is 7 - m, so the most significant byte comes
    // first.
    const ByteOrderTable all = makeByteOrderTable(order(0, 1, 1, 1));
    const std::vector<int> perm8 = {7, 6, 5, 4, 3, 2, 1, 0};
    for (int m = 0; m < 8; ++m) {
        EXPECT_EQ(all.byteRankAt(3, m), perm8[m]);
    }
    const ByteOrderTable dword = makeByteOrderTable(order(0, 0, 0, 1));
    EXPECT_EQ(dword.byteRankAt(3, 0), 4);
    EXPECT_EQ(dword.byteRankAt(2, 0), 0);  // the double-word order touches only 8-byte values
}

TEST(TagEncoding, BitOrderReversesEachByte) {
    const ByteOrderTable table = makeByteOrderTable(order(1, 0, 0, 0));
    // 0x0180 lies in memory as 80 01. Reversing the bits inside each byte gives 01 80, while the
    // bytes keep their places.
    EXPECT_EQ(TagNs::encodeValueBytes(table, DataType::uint16, HM::TypedValueUInt16{.value = 0x0180}),
              (std::vector<std::uint8_t>{0x01, 0x80}));
    EXPECT_EQ(TagNs::encodeValueBytes(table, DataType::uint8, HM::TypedValueUInt8{.value = 0x03}),
              (std::vector<std::uint8_t>{0xC0}));
}

TEST(TagEncoding, Int16OverCoilsSetsTheBitsOfItsValueBytes) {
    const ByteOrderTable table = makeByteOrderTable(order(0, 0, 0, 0));
    // The result has one byte per coil, starting with the lowest bit of the first memory byte.
    // 0x0102 lies as 02 01, so 0x02 sets index 1 and 0x01 sets index 8.
    const std::vector<std::uint8_t> bits = TagNs::encodeValueBits(table, DataType::int16, HM::TypedValueInt16{.value = 0x0102});
    ASSERT_EQ(bits.size(), 16u);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        EXPECT_EQ(bits[i], (i == 1 || i == 8) ? 1 : 0) << i;
    }
    EXPECT_EQ(TagNs::encodeValueBits(table, DataType::boolean, HM::TypedValueBool{.value = true}),
              (std::vector<std::uint8_t>{1}));
}

// One value per data type whose bytes all differ, so a misplaced byte shows.
std::vector<HM::TypedValue> sampleValues() {
    // The int64 sum is 0x8102030405060708, a negative number with eight different bytes.
    return {
        HM::TypedValueBool{.value = true},
        HM::TypedValueInt8{.value = -93},
        HM::TypedValueUInt8{.value = 0xA5},
        HM::TypedValueInt16{.value = -12345},
        HM::TypedValueUInt16{.value = 0xBEEF},
        HM::TypedValueInt32{.value = -123456789},
        HM::TypedValueUInt32{.value = 0xDEADBEEF},
        HM::TypedValueInt64{.value = std::numeric_limits<std::int64_t>::min() + 0x0102030405060708},
        HM::TypedValueUInt64{.value = 0x8877665544332211ull},
        HM::TypedValueFloat{.value = -3.14159f},
        HM::TypedValueDouble{.value = 6.02214076e23},
    };
}

TEST(TagEncoding, EveryTypeRoundTripsUnderEveryOrder) {
    for (const HM::TypedValue& value : sampleValues()) {
        const DataType type = HM::getDataType(value);
        for (int bits = 0; bits < 16; ++bits) {
            // The loop counter supplies one flag per binary digit: 6 is 0110, which sets the byte
            // and word orders and leaves the bit and double-word orders at 0.
            const ByteOrderTable table = makeByteOrderTable(order(bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits >> 3) & 1));
            // No sample equals the zero of its type, so a write that changed nothing would fail
            // the comparison below.
            const HM::TypedValue zero = TagNs::typedValueOf(type, TagNs::ValueBytes{});
            const std::string where = "type " + std::to_string(static_cast<int>(type)) + " order " + std::to_string(bits);

            // Over holding registers: the memory bytes decode back into the value.
            Tag overRegisters = makeTag(type, RegisterType::holdingRegister, 10, zero);
            const std::vector<std::uint8_t> bytes = TagNs::encodeValueBytes(table, type, value);
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(TagNs::dataTypeSize(type))) << where;
            // A heap block of exactly the value's size lets AddressSanitizer catch a read beyond
            // it; the vector's capacity could hide one.
            auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
            std::memcpy(exact.get(), bytes.data(), bytes.size());
            EXPECT_EQ(overRegisters.applyWrite(RegisterType::holdingRegister, 10, static_cast<std::int64_t>(bytes.size()),
                                               exact.get(), table, table),
                      TagNs::dataTypeSize(type))
                << where;
            EXPECT_EQ(overRegisters.value, value) << where;

            // Over coils: the expanded bits decode back into the value.
            Tag overCoils = makeTag(type, RegisterType::coil, 100, zero);
            // Here the count is one byte per coil, so a float64 needs 64 bytes where the register
            // write above needs 8.
            const std::vector<std::uint8_t> bitBytes = TagNs::encodeValueBits(table, type, value);
            EXPECT_EQ(static_cast<int>(bitBytes.size()), TagNs::addressCount(type, RegisterType::coil)) << where;
            overCoils.applyWrite(RegisterType::coil, 100, static_cast<std::int64_t>(bitBytes.size()), bitBytes.data(), table, table);
            EXPECT_EQ(overCoils.value, value) << where;
        }
    }
}

TEST(TagDecoding, PartialWriteChangesOnlyTheCoveredBytes) {
    const ByteOrderTable identity = makeByteOrderTable(order(0, 0, 0, 0));
    Tag tag = makeTag(DataType::int32, RegisterType::holdingRegister, 1, HM::TypedValueInt32{.value = 0x11223344});
    const std::uint8_t reg2[2] = {0xAA, 0xBB};
    // The tag covers registers 1 and 2 and lies in memory as 44 33 22 11. Register 2 is its second
    // half, so the bytes become 44 33 AA BB, which reads as 0xBBAA3344.
    EXPECT_EQ(tag.applyWrite(RegisterType::holdingRegister, 2, 2, reg2, identity, identity), 2);
    EXPECT_EQ(std::get<HM::TypedValueInt32>(tag.value).value, static_cast<std::int32_t>(0xBBAA3344));
    // Other types and addresses beside the tag change nothing.
    EXPECT_EQ(tag.applyWrite(RegisterType::inputRegister, 1, 2, reg2, identity, identity), 0);
    // Register 3 is the first one past the tag, so none of the tag's bytes are covered and the
    // count is 0.
    EXPECT_EQ(tag.applyWrite(RegisterType::holdingRegister, 3, 2, reg2, identity, identity), 0);
}

TEST(TagDecoding, NeverReadsPastTheGivenBytes) {
    const ByteOrderTable identity = makeByteOrderTable(order(0, 0, 0, 0));
    // One byte written at the register of a 16-bit tag: the high half of the register is not in
    // the buffer, and under AddressSanitizer any read of it fails the test.
    Tag tag = makeTag(DataType::uint16, RegisterType::holdingRegister, 5, HM::TypedValueUInt16{.value = 0x1234});
    auto one = std::make_unique<std::uint8_t[]>(1);
    one[0] = 0x77;
    EXPECT_EQ(tag.applyWrite(RegisterType::holdingRegister, 5, 1, one.get(), identity, identity), 1);
    // The value's bytes were 34 12; only the low one was supplied, and the high one keeps its old
    // content.
    EXPECT_EQ(std::get<HM::TypedValueUInt16>(tag.value).value, 0x1277);
}

TEST(TagGeometry, AddressCountsAndEndingAddresses) {
    // Registers hold two bytes each, and a one-byte type still takes a whole register. Over coils
    // or discrete inputs a number takes one address per bit, a boolean just one.
    EXPECT_EQ(TagNs::addressCount(DataType::int32, RegisterType::holdingRegister), 2);
    EXPECT_EQ(TagNs::addressCount(DataType::float64, RegisterType::coil), 64);
    EXPECT_EQ(TagNs::addressCount(DataType::boolean, RegisterType::holdingRegister), 1);
    EXPECT_EQ(TagNs::addressCount(DataType::boolean, RegisterType::discreteInput), 1);
    EXPECT_EQ(TagNs::addressCount(DataType::uint8, RegisterType::inputRegister), 1);
    const Tag tag = makeTag(DataType::int32, RegisterType::holdingRegister, 1, HM::TypedValueInt32{});
    const HM::TagConfigWithID record = tag.toConfigWithId();
    // The holding prefix 4 stands in front of a five-digit number. The ending address is
    // inclusive, so two registers from 400001 end at 400002.
    EXPECT_EQ(record.startingAddress, 400001u);
    EXPECT_EQ(record.endingAddress, 400002u);
    try {
        TagNs::dataTypeSize(static_cast<DataType>(11));
        FAIL();
    } catch (const QuorvaneSDKException& e) {
        EXPECT_EQ(e.code, 70);
    }
}

TEST(TagGeometry, FitsOnlyInsideOneStretchOfBlocks) {
    HM::ModbusBlockList list;
    list.prefixCoil = 0;
    list.prefixDiscreteInput = 1;
    list.prefixAnalogInput = 3;
    list.prefixHolding = 4;
    using Mbus::Slave::Device::Mapping::Block;
    // The blocks cover holding registers 1 to 10, coils 1 to 16 and holding registers 11 to 20.
    // The two register ranges are adjacent in number but are separate stretches, with the coils
    // listed between them.
    list.modbusBlockList = {Block{1, 10, RegisterType::holdingRegister, 0}, Block{1, 16, RegisterType::coil, 0},
                            Block{11, 10, RegisterType::holdingRegister, 0}};
    const Mbus::Slave::Device::Mapping::Mapping m(HM::toMappingConfig(list));
    EXPECT_TRUE(TagNs::fits(400009, DataType::int32, m));
    EXPECT_FALSE(TagNs::fits(400010, DataType::int32, m));  // registers 10 and 11 lie apart in memory
    EXPECT_FALSE(TagNs::fits(400020, DataType::int32, m));  // half outside
    EXPECT_TRUE(TagNs::fits(1, DataType::int16, m));
    // An int16 over coils needs 16 addresses: from coil 1 it fills the block exactly, from coil 2
    // it would need coil 17.
    EXPECT_FALSE(TagNs::fits(2, DataType::int16, m));
    EXPECT_FALSE(TagNs::fits(900001, DataType::boolean, m));  // no such prefix
}

}  // namespace
