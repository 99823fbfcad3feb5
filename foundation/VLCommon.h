#pragma once

#include <cstdint>
#include <string>

// Small checked helpers of the common library. Every failure is a VLException carrying the code of
// its vlCommonMessages text.
namespace VL {

// Byte sizes 1, 2, 4 and 8 give the size classes 0, 1, 2 and 3.
int sizeClassOf(unsigned byteSize);

// Lowest index below `count` whose byte equals `rank`.
unsigned indexOfByteRank(const std::uint8_t* bytes, int count, int rank);

// The byte at `index`, which must lie below `count`.
int byteAt(const std::uint8_t* bytes, int count, int index);

// The four byte permutations of a byte-order table lie side by side in 15 bytes: 1 byte at 0,
// 2 at 1, 4 at 3 and 8 at 7. These read the permutation of one size class.
inline constexpr int kPermutationTableSize = 15;
unsigned indexOfByteRankInTable(const std::uint8_t (&table)[kPermutationTableSize], int sizeClass, int rank);
int byteRankAtInTable(const std::uint8_t (&table)[kPermutationTableSize], int sizeClass, int index);

// 0 when both strings are equal ignoring the case of A to Z, 1 otherwise.
int compareIgnoreCase(const std::string& a, const std::string& b);

// compareIgnoreCase as a yes or no.
inline bool equalsIgnoreCase(const std::string& a, const std::string& b) { return compareIgnoreCase(a, b) == 0; }

// The string with A to Z lowered: two strings fold alike exactly when compareIgnoreCase finds them
// equal, so the folded form can key a hash of names that differ only in case.
std::string foldCase(std::string text);

// Copies at most `capacity` characters with strncpy semantics; never terminates the buffer nor
// writes behind the copied characters. Returns the number of bytes written.
int copyToBuffer(char* buffer, int capacity, const std::string& text);

int toInt(std::uint64_t value);

// Decimal text to int with strtol semantics (leading space, one sign, trailing text ignored),
// limited to the signed 32-bit range.
int stringToInt(std::string text);

}  // namespace VL
