/*
 * Checks how an Entry takes over the raw bytes and fields handed to its constructor, and that an
 * EntryPtr passes ownership on.
 */
#include <gtest/gtest.h>

#include "foundation/Entry.h"

namespace {

using CommunicationsLog::Entry;

TEST(Entry, CopiesExactlyLengthBytes) {
    // The frame holds 16 bytes but the length passed is 12, so the copy must end at index 11,
    // whose value is 10, and leave out the four bytes from 0xAA on.
    const std::uint8_t frame[16] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10, 0xAA, 0xBB, 0xCC, 0xDD};
    auto entry = std::make_unique<Entry>("Request", "TCP/IP", "127.0.0.1", "127.0.0.1:502", 1, 1, 0,
                                         12, 3, frame, "");
    ASSERT_EQ(entry->rawMessage.size(), 12u);
    EXPECT_EQ(entry->rawMessage.back(), 10);
    EXPECT_EQ(entry->length, 12u);
    EXPECT_EQ(entry->channelName, "127.0.0.1:502");
}

TEST(Entry, NoBytesAndNullPointer) {
    Entry empty("Response", "TCP/IP", "10.0.0.1", "x", 255, 65535, 7, 0, 131, nullptr, "bad frame");
    EXPECT_TRUE(empty.rawMessage.empty());
    EXPECT_EQ(empty.functionCode, 131);
    EXPECT_EQ(empty.transactionId, 65535);
    EXPECT_EQ(empty.errorMessage, "bad frame");

    // A length without bytes cannot promise bytes it does not hold.
    Entry noBytes("Request", "TCP/IP", "m", "c", 1, 0, 0, 5, 3, nullptr, "");
    EXPECT_TRUE(noBytes.rawMessage.empty());
    EXPECT_EQ(noBytes.length, 0u);
}

TEST(Entry, OwnershipMovesWithThePointer) {
    auto entry = std::make_unique<Entry>("Request", "TCP/IP", "m", "c", 1, 0, 0, 0, 3, nullptr, "");
    // The parameter is taken by value, so the entry is destroyed when the call ends; the lambda
    // returns a copy of direction, which outlives it.
    auto take = [](CommunicationsLog::EntryPtr owned) { return owned->direction; };
    EXPECT_EQ(take(std::move(entry)), "Request");
    EXPECT_EQ(entry, nullptr);
}

}  // namespace
