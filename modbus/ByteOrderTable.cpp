/*
 * Builds the permutations that translate between the significance of a value's bytes and their
 * places in device memory. Construction starts from the identity and applies up to three swaps,
 * each switched on by one field of the order record, which must therefore be set before the
 * permutations are filled.
 */
#include "modbus/ByteOrderTable.h"

#include <utility>

namespace Mbus::Slave::Device {

namespace {
constexpr int kPerm2 = 1;
constexpr int kPerm4 = 3;
constexpr int kPerm8 = 7;
}  // namespace

// With byteOrder and wordOrder both 1, the 4-byte permutation goes from 0 1 2 3 to 1 0 3 2 and
// then to 3 2 1 0, a full reversal.
void makeByteOrderTable(ByteOrderTable& table) {
    std::uint8_t* p = table.perm;
    p[0] = 0;
    for (int i = 0; i < 2; ++i) p[kPerm2 + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 4; ++i) p[kPerm4 + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 8; ++i) p[kPerm8 + i] = static_cast<std::uint8_t>(i);
    if (table.order.byteOrder == 1) {
        // Every 16-bit pair of the 2-, 4- and 8-byte permutations; they start at 1, 3 and 7.
        for (int start = kPerm2; start < VL::kPermutationTableSize; start += 2) {
            std::swap(p[start], p[start + 1]);
        }
    }
    // The groups start at 3, 7 and 11: the 4-byte permutation and both halves of the 8-byte one. A
    // 2-byte value is a single word and stays as it is.
    if (table.order.wordOrder == 1) {
        for (int group = kPerm4; group < VL::kPermutationTableSize; group += 4) {
            std::swap(p[group], p[group + 2]);
            std::swap(p[group + 1], p[group + 3]);
        }
    }
    if (table.order.doubleWordOrder == 1) {
        for (int i = 0; i < 4; ++i) {
            std::swap(p[kPerm8 + i], p[kPerm8 + 4 + i]);
        }
    }
}

ByteOrderTable makeByteOrderTable(const Common::JSONObject::HTTPMessage::ByteOrder& order) {
    ByteOrderTable table{};
    table.order = order;
    makeByteOrderTable(table);
    return table;
}

const ByteOrderTable& identityByteOrderTable() {
    // Built on the first call and shared afterwards; the language runs this initialisation once
    // even when several threads arrive together.
    static const ByteOrderTable table = makeByteOrderTable(Common::JSONObject::HTTPMessage::ByteOrder{});
    return table;
}

// For example, 0x06 (bits 1 and 2) becomes 0x60 (bits 6 and 5). Applying it twice gives the byte
// back, so one function serves both reading and writing.
std::uint8_t reverseBits(std::uint8_t byte) {
    std::uint8_t result = 0;
    for (int k = 0; k < 8; ++k) {
        if (byte & (1u << k)) {
            result |= static_cast<std::uint8_t>(1u << (7 - k));
        }
    }
    return result;
}

}  // namespace Mbus::Slave::Device
