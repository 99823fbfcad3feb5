/*
 * Checked helpers whose failures all leave through fail, so a caller gets either a result or a
 * VLException. The table lookups first turn a size class into a slice of the 15-byte table with
 * permutationOf and then run the plain array helpers on that slice. The text helpers share one
 * ASCII lowering, which keeps comparing and folding consistent. Nothing here holds state between
 * calls.
 */
#include "foundation/VLCommon.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/Messages.h"
#include "foundation/VLException.h"

namespace VL {

namespace {

[[noreturn]] void fail(int code) { throw VLException(code, vlCommonMessages[code]); }

struct PermutationSpan {
    int start;
    int length;
};

// Each span starts where the shorter ones end: class 3 starts at 1 + 2 + 4 = 7, and its 8 bytes
// run to index 14, the last of the table.
PermutationSpan permutationOf(int sizeClass) {
    static constexpr PermutationSpan spans[4] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}};
    if (sizeClass < 0 || sizeClass > 3) {
        fail(17);
    }
    return spans[sizeClass];
}

}  // namespace

int sizeClassOf(unsigned byteSize) {
    switch (byteSize) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: fail(18);
    }
}

unsigned indexOfByteRank(const std::uint8_t* bytes, int count, int rank) {
    if (count < 0) {
        fail(18);
    }
    if (rank < 0 || rank > count) {
        fail(15);
    }
    for (int i = 0; i < count; ++i) {
        if (bytes[i] == rank) {
            return static_cast<unsigned>(i);
        }
    }
    // A rank that the bytes do not hold ends here, so the caller never gets an index that was not
    // found.
    fail(16);
}

int byteAt(const std::uint8_t* bytes, int count, int index) {
    if (count < 0) {
        fail(18);
    }
    if (index < 0 || index >= count) {
        fail(14);
    }
    return bytes[index];
}

unsigned indexOfByteRankInTable(const std::uint8_t (&table)[kPermutationTableSize], int sizeClass, int rank) {
    const PermutationSpan span = permutationOf(sizeClass);
    return indexOfByteRank(table + span.start, span.length, rank);
}

int byteRankAtInTable(const std::uint8_t (&table)[kPermutationTableSize], int sizeClass, int index) {
    const PermutationSpan span = permutationOf(sizeClass);
    return byteAt(table + span.start, span.length, index);
}

namespace {
// Looks at the ASCII range alone, whatever the locale, so the bytes of multi-byte characters pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

int compareIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return 1;
    }
    const auto lower = lowerAscii;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) {
            return 1;
        }
    }
    return 0;
}

std::string foldCase(std::string text) {
    for (char& c : text) {
        c = lowerAscii(c);
    }
    return text;
}

int copyToBuffer(char* buffer, int capacity, const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        fail(10);
    }
    if (capacity < 0) {
        fail(18);
    }
    // The INT_MAX check above keeps this cast of the size exact.
    const int n = capacity < static_cast<int>(text.size()) ? capacity : static_cast<int>(text.size());
    // strncpy over exactly n bytes: stops at an embedded NUL and pads the rest of the n with NUL.
    std::strncpy(buffer, text.c_str(), static_cast<std::size_t>(n));
    return n;
}

int toInt(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(INT_MAX)) {
        fail(10);
    }
    return static_cast<int>(value);
}

int stringToInt(std::string text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol leaves errno alone on success, so a value left by an earlier call would look like a
    // failure of this one.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // long is 64-bit here; values that a 32-bit long could not hold count as not fitting a long.
    if (errno != 0 || value < INT_MIN || value > INT_MAX) {
        fail(11);
    }
    // Text without digits gives 0 and need not set errno; only the unmoved end pointer tells it
    // from a real "0".
    if (end == begin) {
        fail(11);
    }
    // A negative number has its own code only when it fits an int: "-5" gives 12, while
    // "-3000000000" has already failed with 11.
    if (value < 0) {
        fail(12);
    }
    return static_cast<int>(value);
}

}  // namespace VL
