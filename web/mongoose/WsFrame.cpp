/*
 * Decodes client frame headers, builds server frames and checks handshake and close data, purely
 * from the bytes passed in, with no state kept between calls. On the receiving side a caller
 * parses the header first, then uses its size, length and mask to find and unmask the payload. A
 * successful parse covers the header alone, so the caller must still compare the payload length
 * with the bytes it holds. On the sending side the header is built first and the payload appended
 * unchanged.
 */
#include "web/mongoose/WsFrame.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace Mongoose::WsFrame {

namespace {
// The fixed suffix of the handshake (RFC 6455, 1.3).
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The largest length the 7-bit field holds directly, since 126 and 127 announce an extended
// length.
constexpr std::uint64_t kMaxControlPayload = 125;
}  // namespace

// Unmasked frames also parse as ok, so a caller that requires masking must test header.masked. On
// incomplete or bad, some fields may already be overwritten while length and headerSize keep their
// old values.
Parse parseHeader(std::string_view bytes, Header& header)
{
    if (bytes.size() < 2) {
        return Parse::incomplete;
    }
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    header.fin = (b0 & 0x80) != 0;
    header.opcode = b0 & 0x0F;
    header.masked = (b1 & 0x80) != 0;
    if ((b0 & 0x70) != 0) {
        return Parse::bad;
    }
    const bool control = header.opcode >= 8;
    if ((header.opcode > 2 && header.opcode < 8) || header.opcode > 10) {
        return Parse::bad;
    }
    std::size_t pos = 2;
    // Example: 81 FE 01 00 gives 126 here, so two more bytes are read, most significant first: 1,
    // then 256. With the four mask bytes, headerSize becomes 8.
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (bytes.size() < pos + extra) {
            return Parse::incomplete;
        }
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) {
            // The cast matters where char is signed: a byte such as FF would otherwise widen to
            // all ones and wipe out the higher bytes.
            length = (length << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
        }
        pos += extra;
    }
    // Tested before the mask is read, so a bad control frame is refused without waiting for those
    // four bytes.
    if (control && (!header.fin || length > kMaxControlPayload)) {
        return Parse::bad;
    }
    if (header.masked) {
        if (bytes.size() < pos + 4) {
            return Parse::incomplete;
        }
        for (int i = 0; i < 4; ++i) {
            header.mask[i] = static_cast<std::uint8_t>(bytes[pos + i]);
        }
        pos += 4;
    }
    header.length = length;
    header.headerSize = pos;
    return Parse::ok;
}

// XOR with the repeating key, so a second pass restores the input. The key index restarts at 0 on
// each call: a payload handled in pieces must be split at multiples of 4.
void unmask(char* payload, std::size_t length, const std::uint8_t mask[4])
{
    for (std::size_t i = 0; i < length; ++i) {
        payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
    }
}

std::string serverHeader(std::uint64_t n, int opcode)
{
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    // The size picks the shortest length form: 125 takes one byte, while 300 becomes 126, 01, 2C.
    // The mask bit stays clear in all three.
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
    }
    return frame;
}

std::string serverFrame(std::string_view payload, int opcode)
{
    std::string frame = serverHeader(payload.size(), opcode);
    frame.append(payload);
    return frame;
}

// Hashes the key text followed by the suffix and encodes the raw digest, not its hex form. The key
// is not checked here, and a failed digest throws.
std::string acceptKey(std::string_view clientKey)
{
    std::string text(clientKey);
    text.append(kHandshakeGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 digest failed");
    }
    // Base64 of 20 bytes is 28 characters plus the terminator EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The returned count excludes the terminator, which keeps it out of the string.
    const int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encodedLength));
}

bool validClientKey(std::string_view key)
{
    constexpr std::size_t kEncodedLength = 24;  // 16 bytes in base64
    // The size test must come first: substr(22) throws on a shorter key, and key[21] below relies
    // on it too.
    if (key.size() != kEncodedLength || key.substr(22) != "==") {
        return false;
    }
    for (char ch : key.substr(0, 22)) {
        const bool alphabet = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                              ch == '+' || ch == '/';
        if (!alphabet) {
            return false;
        }
    }
    // The last character before the padding carries 2 bits; the 4 it leaves over must be zero.
    constexpr std::string_view kLastCharacters = "AQgw";
    // 22 characters carry 132 bits for 128 bits of data. A, Q, g and w stand for 0, 16, 32 and 48,
    // the values whose low four bits are zero.
    return kLastCharacters.find(key[21]) != std::string_view::npos;
}

bool sendableCloseCode(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string closePayload(std::uint16_t code)
{
    // Braces make a string of these two bytes, high byte first: 1002 becomes 03 EA. Parentheses
    // would select the count-and-character constructor.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Empty input is valid. A sequence cut off at the end is not, so text split across fragments has
// to be joined before the check.
bool validUtf8(std::string_view bytes)
{
    // Well-formed byte sequences as Unicode lists them (table 3-7): the second byte's range
    // depends on the first, which rules out overlong forms, surrogates and code points past
    // U+10FFFF; every later byte is 80..BF.
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // C0 and C1 are left out because they could only encode values below 80, which take one
        // byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) {
                low = 0xA0;
            } else if (b0 == 0xED) {
                high = 0x9F;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) {
                low = 0x90;
            } else if (b0 == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
        // Example: ED A0 80 would be the surrogate U+D800; ED lowers the upper bound to 9F, so A0
        // fails here.
        if (b1 < low || b1 > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace Mongoose::WsFrame
