/*
 * Checks the VL helper functions at the edges of their accepted ranges: size classes, byte-rank
 * searches, permutation tables, text comparison, buffer copies and integer conversion. Accepted
 * input is compared with its result, while refused input runs through codeOf, which turns the
 * thrown VLException into its numeric code. Several tests walk a table of cases in which an empty
 * optional marks a refusal. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>

#include "foundation/VLCommon.h"
#include "foundation/VLException.h"

namespace {

// Runs `f` and returns the VLException code it threw, or nothing.
std::optional<int> codeOf(const std::function<void()>& f) {
    // Another exception type passes through and fails the calling test. An empty result never
    // equals an expected code, so a missing throw fails the comparison too.
    try {
        f();
    } catch (const VLException& e) {
        return e.code;
    }
    return std::nullopt;
}

TEST(VLCommon, SizeClassOf) {
    // The class is the base-two logarithm of the size, so 8 gives 3. An empty cls means refusal
    // with code 18.
    const struct { unsigned size; std::optional<int> cls; } cases[] = {
        {1, 0}, {2, 1}, {4, 2}, {8, 3}, {0, {}}, {3, {}}, {5, {}}, {6, {}}, {7, {}}, {16, {}},
    };
    for (const auto& c : cases) {
        if (c.cls) {
            EXPECT_EQ(VL::sizeClassOf(c.size), *c.cls) << c.size;
        } else {
            EXPECT_EQ(codeOf([&] { VL::sizeClassOf(c.size); }), 18) << c.size;
        }
    }
}

TEST(VLCommon, ByteRankTable) {
    const std::uint8_t perm[] = {2, 0, 1};
    // The rank is the byte value searched for: rank 1 sits at index 2 of perm. The code column
    // counts only where index is empty.
    const struct { const std::uint8_t* bytes; int count; int rank; std::optional<unsigned> index; int code; } cases[] = {
        {perm, 3, 1, 2u, 0},
        {perm, 3, 2, 0u, 0},
        {perm, 3, 3, {}, 16},   // rank equal to the count: in range but absent
        {perm, 3, 4, {}, 15},
        {perm, 3, -1, {}, 15},
        {perm, 0, 0, {}, 16},   // empty list
        {perm, -1, 0, {}, 18},  // negative count is refused, not read
    };
    for (const auto& c : cases) {
        if (c.index) {
            EXPECT_EQ(VL::indexOfByteRank(c.bytes, c.count, c.rank), *c.index) << c.rank;
        } else {
            EXPECT_EQ(codeOf([&] { VL::indexOfByteRank(c.bytes, c.count, c.rank); }), c.code) << c.rank;
        }
    }
    // This is the opposite direction, index to byte. Here an index equal to the count is already
    // out of range.
    EXPECT_EQ(VL::byteAt(perm, 3, 2), 1);
    EXPECT_EQ(codeOf([&] { VL::byteAt(perm, 3, 3); }), 14);
    EXPECT_EQ(codeOf([&] { VL::byteAt(perm, 3, -1); }), 14);
    EXPECT_EQ(codeOf([&] { VL::byteAt(perm, -2, 0); }), 18);
}

TEST(VLCommon, PermutationTableLookups) {
    // perm1 [0], perm2 [1,0], perm4 [3,2,1,0], perm8 [0..7]
    const std::uint8_t table[VL::kPermutationTableSize] = {0, 1, 0, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7};
    // The permutation of class c starts at entry 2^c - 1, so class 1 occupies entries 1 and 2.
    // Index 2 would reach entry 3, which belongs to class 2, and must be refused.
    EXPECT_EQ(VL::byteRankAtInTable(table, 1, 0), 1);
    EXPECT_EQ(VL::byteRankAtInTable(table, 1, 1), 0);
    EXPECT_EQ(codeOf([&] { VL::byteRankAtInTable(table, 1, 2); }), 14);
    EXPECT_EQ(VL::byteRankAtInTable(table, 3, 7), 7);
    EXPECT_EQ(codeOf([&] { VL::byteRankAtInTable(table, 3, 8); }), 14);
    EXPECT_EQ(VL::indexOfByteRankInTable(table, 2, 3), 0u);
    EXPECT_EQ(VL::indexOfByteRankInTable(table, 2, 0), 3u);
    EXPECT_EQ(VL::indexOfByteRankInTable(table, 0, 0), 0u);
    for (int badClass : {4, -1}) {
        EXPECT_EQ(codeOf([&] { VL::byteRankAtInTable(table, badClass, 0); }), 17);
        EXPECT_EQ(codeOf([&] { VL::indexOfByteRankInTable(table, badClass, 0); }), 17);
    }
}

TEST(VLCommon, CompareIgnoreCase) {
    EXPECT_EQ(VL::compareIgnoreCase("Pump", "pUMP"), 0);
    EXPECT_EQ(VL::compareIgnoreCase("", ""), 0);
    // A result of 1 means only different, not greater: "Pump" gives 1 against both "Pumps" and
    // "Pomp", though it sorts between them.
    EXPECT_EQ(VL::compareIgnoreCase("Pump", "Pumps"), 1);
    EXPECT_EQ(VL::compareIgnoreCase("Pump", "Pomp"), 1);
    // These two characters lie 32 apart, just as 'A' and 'a' do, so folding by that bit alone
    // would wrongly make them equal.
    EXPECT_EQ(VL::compareIgnoreCase("[", "{"), 1);  // only A to Z fold
}

TEST(VLCommon, CopyToBuffer) {
    char buffer[12];
    // The fill makes untouched bytes visible, so the checks below can tell where writing stopped.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(VL::copyToBuffer(buffer, 2, "abc"), 2);
    EXPECT_EQ(std::string(buffer, 3), "abx");

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(VL::copyToBuffer(buffer, 10, "abc"), 3);
    EXPECT_EQ(std::string(buffer, 4), "abcx");  // not terminated, nothing written behind

    std::memset(buffer, 'x', sizeof buffer);
    // The result counts the string's full length of 4, although 'b' and 'c' after the NUL arrive
    // as zeros.
    EXPECT_EQ(VL::copyToBuffer(buffer, 10, std::string("a\0bc", 4)), 4);
    EXPECT_EQ(std::string(buffer, 5), std::string("a\0\0\0x", 5));  // strncpy pads after a NUL

    EXPECT_EQ(codeOf([&] { VL::copyToBuffer(buffer, -1, "abc"); }), 18);
}

TEST(VLCommon, ToInt) {
    EXPECT_EQ(VL::toInt(2147483647u), 2147483647);
    EXPECT_EQ(codeOf([] { VL::toInt(2147483648u); }), 10);
}

TEST(VLCommon, StringToInt) {
    // Parsing stops at the first character that is not a digit. The range check outranks the sign
    // check: -2147483649 gives 11, while -5 fits and gives 12 for being negative.
    const struct { const char* text; std::optional<int> value; int code; } cases[] = {
        {"42", 42, 0},
        {"42abc", 42, 0},
        {"  +7", 7, 0},
        {"0", 0, 0},
        {"2147483647", INT_MAX, 0},
        {"abc", {}, 11},
        {"", {}, 11},
        {"-", {}, 11},
        {"2147483648", {}, 11},            // beyond a 32-bit long
        {"99999999999999999999999", {}, 11},
        {"-2147483649", {}, 11},
        {"-5", {}, 12},
        {"-0", 0, 0},
    };
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(VL::stringToInt(c.text), *c.value) << c.text;
        } else {
            EXPECT_EQ(codeOf([&] { VL::stringToInt(c.text); }), c.code) << c.text;
        }
    }
}

}  // namespace
