#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The WebSocket wire format (RFC 6455) without any I/O: frame headers read from the client and
// frames written by the server, plus the key of the upgrade reply.
namespace Mongoose::WsFrame {

struct Header {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    std::uint8_t mask[4] = {0, 0, 0, 0};
    std::uint64_t length = 0;     // payload length
    std::size_t headerSize = 0;   // bytes before the payload
};

enum class Parse { incomplete, ok, bad };

// Reads the frame header at the start of `bytes`. `bad` for reserved bits set (no extension is
// ever agreed), an unknown opcode, or a control frame that is fragmented or longer than 125 bytes.
Parse parseHeader(std::string_view bytes, Header& header);

// Unmasks the payload in place.
void unmask(char* payload, std::size_t length, const std::uint8_t mask[4]);

// The header of one final, unmasked frame of `payloadSize` bytes, as a server sends it.
std::string serverHeader(std::uint64_t payloadSize, int opcode);
// One final, unmasked frame, as a server sends it.
std::string serverFrame(std::string_view payload, int opcode);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string acceptKey(std::string_view clientKey);

// A Sec-WebSocket-Key must be the base64 form of 16 bytes (RFC 6455, 4.1): 24 characters, the
// last two "==".
bool validClientKey(std::string_view key);

// Status codes of close frames (RFC 6455, 7.4.1) that the server sends itself.
namespace CloseCode {
constexpr std::uint16_t protocolError = 1002;
constexpr std::uint16_t invalidData = 1007;
constexpr std::uint16_t tooBig = 1009;
}  // namespace CloseCode

// True for a code that may travel in a close frame: 1000 to 1003, 1007 to 1014 (registered) and
// 3000 to 4999 (libraries and applications). 1004 to 1006 and 1015 are reserved for reporting and
// must never be sent; every other code is unassigned.
bool sendableCloseCode(std::uint16_t code);

// The payload of a close frame carrying `code` and no reason.
std::string closePayload(std::uint16_t code);

// True when `bytes` is well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF,
// no sequence cut short.
bool validUtf8(std::string_view bytes);

}  // namespace Mongoose::WsFrame
