#pragma once

#include <cstdint>

#include "foundation/VLCommon.h"
#include "model/NetworkItem.h"

namespace Mbus::Slave::Device {

// How a device lays the bytes of multi-byte values over its memory: four permutations (for 1, 2,
// 4 and 8 bytes) side by side, and the configured order they were built from. perm_n[m] is the
// significance of the value byte that memory position m of an n-byte value holds.
struct ByteOrderTable {
    std::uint8_t perm[VL::kPermutationTableSize];
    Common::JSONObject::HTTPMessage::ByteOrder order;

    // Memory position of the value byte of a significance, in the permutation of a size class.
    unsigned indexOfByteRank(int sizeClass, int rank) const { return VL::indexOfByteRankInTable(perm, sizeClass, rank); }
    // Significance held at a memory position.
    int byteRankAt(int sizeClass, int index) const { return VL::byteRankAtInTable(perm, sizeClass, index); }
    bool reversesBits() const { return order.bitOrder == 1; }
};

// Fills the permutations of a table from its order record.
void makeByteOrderTable(ByteOrderTable& table);
ByteOrderTable makeByteOrderTable(const Common::JSONObject::HTTPMessage::ByteOrder& order);

// The host's own order: every permutation the identity, bits as they are.
const ByteOrderTable& identityByteOrderTable();

// Bit k becomes bit 7 - k.
std::uint8_t reverseBits(std::uint8_t byte);

}  // namespace Mbus::Slave::Device
