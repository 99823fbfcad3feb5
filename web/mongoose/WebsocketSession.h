#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/mongoose/ManagedConnection.h"

namespace Mongoose {

// The WebSocket side of a connection after its upgrade: reads the client's frames, joins
// fragments into messages, answers ping and close, fails the connection where RFC 6455 says so,
// and hands each message on as an event.
class WebsocketSession {
public:
    // `maxMessage` bounds a frame and a message joined from fragments alike.
    explicit WebsocketSession(std::size_t maxMessage) : maxMessage(maxMessage) {}

    // The 101 reply to an upgrade request carrying `clientKey`, `extraHeaders` as given.
    static std::string upgradeReply(std::string_view clientKey, std::string_view extraHeaders);

    // What keeps an upgrade request that carries a key from being accepted.
    enum class HandshakeFault {
        none,
        version,  // not version 13: the refusal names the version the server speaks
        request,  // no "Upgrade: websocket", no "Connection: upgrade", or a key that is not 16 bytes
    };
    static HandshakeFault checkHandshake(const HttpMessage& request, std::string_view key);

    enum class Step {
        incomplete,  // no whole frame yet
        handled,     // one frame was taken; `used` says how many bytes it had
        closed,      // the closing handshake is answered, or the connection failed with a close
                     // frame: nothing after it may be read or answered
    };

    // Handles the frame at the start of `input`, answering and firing events through `c`.
    Step onFrame(std::string_view input, ManagedConnection& c, std::size_t& used);

private:
    // Sends a close frame with `code` and marks the connection for closing (RFC 6455, 7.1.7).
    static Step fail(ManagedConnection& c, std::uint16_t code);
    Step onClose(std::string_view payload, ManagedConnection& c);

    std::size_t maxMessage;
    bool fragmenting = false;
    int fragmentOpcode = 0;
    std::string fragments;
};

}  // namespace Mongoose
