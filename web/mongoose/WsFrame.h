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

}  // namespace Mongoose::WsFrame
