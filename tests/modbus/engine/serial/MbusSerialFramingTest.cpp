/*
 * Checks the parts of serial framing that need no port: the CRC and LRC sums and the RTU and ASCII
 * frame decoders. Bytes or characters are fed in one at a time as a line would deliver them, and
 * the small feed helpers note when a decoder reported something. Several tests reuse a decoder, or
 * feed it a long frame first, so that state left from an earlier frame would show. Expected values
 * come from fixed vectors, from the bitwise CRC below, or from encoding a frame and decoding it
 * again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "modbus/engine/MbusAsciiFrameDecoder.h"
#include "modbus/engine/MbusChecksum.h"
#include "modbus/engine/MbusRtuFrameDecoder.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Bit by bit, as the Modbus serial line guide describes it: the reference for the table version.
std::uint16_t crcBitwise(const Bytes& bytes) {
    // Starting from all ones makes leading zero bytes change the result, and is why an empty input
    // gives FFFF.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            // The lowest bit is shifted out first, so the polynomial is used in its reversed form,
            // A001.
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

Bytes withCrc(Bytes frame) {
    std::uint16_t crc = MbusChecksum::crc16(frame.data(), static_cast<int>(frame.size()));
    // The CRC goes on the wire with its low byte first, unlike the register values: CDC5 is sent
    // as C5 CD.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

struct RtuFeed {
    MbusRtuFrameDecoder::Verdict verdict;
    int completedAt;  // byte count at which add() reported the frame complete, 0 = never
};

// Feeds the whole input even after the decoder has reported a complete frame, and keeps the first
// such moment. The input must hold at least one byte, because start takes the first; at(0) throws
// otherwise.
RtuFeed feedRtu(MbusRtuFrameDecoder& d, const Bytes& bytes, bool served = true) {
    RtuFeed f{MbusRtuFrameDecoder::Verdict::incomplete, 0};
    d.start(bytes.at(0));
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (d.add(bytes[i], served) && f.completedAt == 0) {
            // The index counts from zero, so the byte count is one more: the last byte of an
            // 8-byte request has index 7 and gives 8.
            f.completedAt = static_cast<int>(i + 1);
        }
    }
    f.verdict = d.finish();
    return f;
}

struct AsciiFeed {
    std::vector<MbusAsciiFrameDecoder::Event> events;
    MbusAsciiFrameDecoder::Event last = MbusAsciiFrameDecoder::Event::ignored;
};

AsciiFeed feedAscii(MbusAsciiFrameDecoder& d, const std::string& text) {
    AsciiFeed f;
    for (char c : text) {
        f.last = d.add(c);
        // Stored and ignored characters are left out of the list, so a test can compare just the
        // turning points; last still holds whatever the final character gave.
        if (f.last != MbusAsciiFrameDecoder::Event::stored &&
            f.last != MbusAsciiFrameDecoder::Event::ignored) {
            f.events.push_back(f.last);
        }
    }
    return f;
}

}  // namespace

TEST(MbusChecksum, CrcVectors) {
    struct Case {
        Bytes bytes;
        std::uint16_t crc;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},  // on the wire: ... C5 CD
        {{0x02, 0x07}, 0x1241},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
        {{}, 0xFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbusChecksum::crc16(c.bytes.data(), static_cast<int>(c.bytes.size())), c.crc);
    }
    // A fixed seed gives the same bytes on every run; the lengths go from 0 to 294 in steps of 7.
    std::mt19937 rng(7);
    for (int n = 0; n < 300; n += 7) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(MbusChecksum::crc16(b.data(), n), crcBitwise(b)) << n;
    }
}

TEST(MbusChecksum, LrcVectors) {
    struct Case {
        Bytes bytes;
        std::uint8_t lrc;
    };
    // The LRC is the two's complement of the byte sum: 11 + 03 + 6B + 03 = 82 gives 7E.
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xFB},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7E},
        {{0xFF, 0x01}, 0x00},  // the sum wraps
        {{}, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbusChecksum::lrc(c.bytes.data(), static_cast<int>(c.bytes.size())), c.lrc);
    }
}

TEST(MbusRtuFrameDecoder, ExpectedLengthByFunctionCode) {
    struct Case {
        Bytes head;
        int expected;
    };
    // Where a byte count is present, the length is the head up to and including it, the data and
    // two CRC bytes: 7 + 4 + 2 = 13 for function code 16, and 11 + 4 + 2 = 17 for 23. Zero means
    // that the length is not known, or not known yet.
    const Case cases[] = {
        {{1, 1, 0, 0}, 8},  {{1, 2, 0, 0}, 8},   {{1, 3, 0, 0}, 8},
        {{1, 4, 0, 0}, 8},  {{1, 5, 0, 0}, 8},   {{1, 6, 0, 0}, 8},
        {{1, 7, 0, 0}, 4},  {{1, 22, 0, 0}, 10},
        {{1, 15, 0, 0, 0, 9, 2}, 11},   {{1, 16, 0, 0, 0, 2, 4}, 13},
        {{1, 16, 0, 0, 0, 2}, 0},  // byte count not yet received
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 2, 4}, 17},
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 2}, 0},
        {{1, 8, 0, 0}, 0},  {{1, 17, 0, 0}, 0},  {{1, 43, 0, 0}, 0},  {{1, 0x83, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbusRtuFrameDecoder::expectedLength(c.head.data(), static_cast<int>(c.head.size())),
                  c.expected)
            << "fc " << int(c.head[1]) << " n " << c.head.size();
    }
}

TEST(MbusRtuFrameDecoder, Verdicts) {
    using V = MbusRtuFrameDecoder::Verdict;
    Bytes read = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    ASSERT_EQ(read, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    Bytes badCrc = read;
    // Damages only the last CRC byte, so the frame still ends at 8 bytes and fails in the checksum
    // alone.
    badCrc.back() ^= 0x01;
    Bytes echo = withCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34});
    Bytes write16 = withCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
    Bytes longest(253, 0x55);
    longest[0] = 0x01;
    longest[1] = 0x08;
    longest = withCrc(longest);  // 255 bytes: the most a frame may have
    Bytes tooLong(256, 0x00);

    struct Case {
        const char* name;
        Bytes bytes;
        bool served;
        V verdict;
        int completedAt;
    };
    const Case cases[] = {
        {"fc 3 ends by its length", read, true, V::valid, 8},
        {"fc 3 of another slave waits for silence", read, false, V::valid, 0},
        {"fc 8 ends by silence", echo, true, V::valid, 0},
        {"fc 16 ends by its byte count", write16, true, V::valid, 13},
        {"three bytes", {0x01, 0x03, 0x00}, true, V::incomplete, 0},
        {"one byte", {0x01}, true, V::incomplete, 0},
        {"wrong crc", badCrc, true, V::badChecksum, 8},
        {"255 bytes", longest, true, V::valid, 0},
        {"256 bytes overrun", tooLong, true, V::overrun, 0},
    };
    // One decoder serves all cases, so each frame also tests that nothing is left from the one
    // before.
    MbusRtuFrameDecoder d;
    for (const Case& c : cases) {
        RtuFeed f = feedRtu(d, c.bytes, c.served);
        EXPECT_EQ(f.verdict, c.verdict) << c.name;
        EXPECT_EQ(f.completedAt, c.completedAt) << c.name;
        if (f.verdict == V::valid) {
            // The two CRC bytes are taken off, but the address still counts: an 8-byte request
            // gives 6.
            EXPECT_EQ(d.pduLength(), static_cast<int>(c.bytes.size()) - 2) << c.name;
        }
    }
    // A new frame after an overrun starts clean.
    EXPECT_EQ(feedRtu(d, read).verdict, V::valid);
}

TEST(MbusAsciiFrameDecoder, DecodesTheFrameAndItsLrc) {
    using E = MbusAsciiFrameDecoder::Event;
    using V = MbusAsciiFrameDecoder::Verdict;
    struct Case {
        const char* name;
        std::string text;
        E lastEvent;
        V verdict;  // when lastEvent is frameEnd
        Bytes frame;
    };
    // Some short texts carry a correct LRC: in 01FF the sum is 00, and in 00 the LRC of nothing is
    // 00. A checksum test alone would accept them, so the length has to be judged as well.
    const Case cases[] = {
        {"read one register", ":010300000001FB\r\n", E::frameEnd, V::valid, {1, 3, 0, 0, 0, 1}},
        {"noise before the colon", "xx\r\n01:010300000001FB\r\n", E::frameEnd, V::valid, {1, 3, 0, 0, 0, 1}},
        {"without CR", ":010300000001FB\n", E::frameEnd, V::valid, {1, 3, 0, 0, 0, 1}},
        {"restarted by a colon", ":0103:010300000001FB\r\n", E::frameEnd, V::valid, {1, 3, 0, 0, 0, 1}},
        {"lowercase digits", ":010300000001fb\r\n", E::invalidCharacter, V::valid, {}},
        {"a space", ":01 0300000001FB\r\n", E::invalidCharacter, V::valid, {}},
        {"wrong lrc", ":010300000001FC\r\n", E::frameEnd, V::badChecksum, {}},
        {"address and function code", ":0103FC\r\n", E::frameEnd, V::valid, {1, 3}},
        {"odd last digit ignored", ":0103FCA\r\n", E::frameEnd, V::valid, {1, 3}},
        // Fewer than six digits leave no function code; none of them may reach the PDU.
        {"five digits", ":01FFA\r\n", E::frameEnd, V::tooShort, {}},
        {"four digits", ":01FF\r\n", E::frameEnd, V::tooShort, {}},
        {"two digits", ":00\r\n", E::frameEnd, V::tooShort, {}},
        {"no digits", ":\r\n", E::frameEnd, V::tooShort, {}},
    };
    for (const Case& c : cases) {
        MbusAsciiFrameDecoder d;
        // A long frame first, so that a short one would find stale digits and bytes.
        feedAscii(d, ":01100001000204000A0102D9\r\n");
        AsciiFeed f = feedAscii(d, c.text);
        ASSERT_FALSE(f.events.empty()) << c.name;
        ASSERT_EQ(f.events.back(), c.lastEvent) << c.name;
        // Both a finished frame and a bad character must leave the decoder waiting for the next
        // colon.
        EXPECT_FALSE(d.inFrame()) << c.name;
        if (c.lastEvent != E::frameEnd) {
            continue;
        }
        std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame];
        // Starts at a value decode never gives for these texts, so the zero expected after a
        // failure must have been written by decode.
        int length = -1;
        EXPECT_EQ(d.decode(frame, length), c.verdict) << c.name;
        if (c.verdict == V::valid) {
            EXPECT_EQ(Bytes(frame, frame + length), c.frame) << c.name;
        } else {
            EXPECT_EQ(length, 0) << c.name;
        }
    }
}

TEST(MbusAsciiFrameDecoder, EventsOfRestartAndOverrun) {
    using E = MbusAsciiFrameDecoder::Event;
    MbusAsciiFrameDecoder d;
    // The letters before the first colon are ignored, the second colon restarts the frame, and the
    // line feed ends it.
    EXPECT_EQ(feedAscii(d, "ab:01:0103FC\r\n").events,
              (std::vector<E>{E::started, E::restarted, E::frameEnd}));

    // 513 digits still make a frame (255 bytes and the LRC); the 514th overruns it.
    Bytes bytes(255, 0x11);
    // The digits of the 255 bytes above, two for each; the LRC brings them to 512.
    std::string digits(510, '1');
    char lrc[3];
    std::snprintf(lrc, sizeof lrc, "%02X", MbusChecksum::lrc(bytes.data(), 255));
    digits += lrc;
    digits += "0";  // the odd 513th digit
    ASSERT_EQ(digits.size(), 513u);
    EXPECT_EQ(feedAscii(d, ":" + digits + "\r\n").last, E::frameEnd);
    std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame];
    int length = 0;
    EXPECT_EQ(d.decode(frame, length), MbusAsciiFrameDecoder::Verdict::valid);
    // Neither the LRC nor the odd last digit is part of the decoded frame.
    EXPECT_EQ(length, 255);
    // No line end is sent: the overrun is reported at the 514th digit itself, and the decoder has
    // then left the frame.
    EXPECT_EQ(feedAscii(d, ":" + digits + "0").events, (std::vector<E>{E::started, E::overrun}));
    EXPECT_FALSE(d.inFrame());
}

TEST(MbusAsciiFrameDecoder, EncodesWhatItDecodes) {
    MbusAsciiFrameDecoder d;
    const Bytes reply{0x01, 0x03, 0x02, 0x00, 0x2A};
    int n = d.encode(reply.data(), static_cast<int>(reply.size()));
    // The encoded text is read from the decoder's own buffer with the returned length.
    EXPECT_EQ(std::string(d.text(), n), ":010302002AD0\r\n");

    Bytes longest(254);
    // 37 is odd, so the products modulo 256 are 254 different byte values, which takes nearly
    // every pair of hex digits through the conversion.
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(i * 37);
    n = d.encode(longest.data(), 254);
    // Two digits a byte, then five more characters: the colon, two LRC digits, CR and LF.
    ASSERT_EQ(n, 2 * 254 + 5);
    std::string text(d.text(), n);
    // A second decoder, so the bytes can only come from the text and not from what the encoder
    // still holds.
    MbusAsciiFrameDecoder back;
    ASSERT_EQ(feedAscii(back, text).last, MbusAsciiFrameDecoder::Event::frameEnd);
    std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame];
    int length = 0;
    ASSERT_EQ(back.decode(frame, length), MbusAsciiFrameDecoder::Verdict::valid);
    EXPECT_EQ(Bytes(frame, frame + length), longest);
}
