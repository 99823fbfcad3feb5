#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/mongoose/ManagedConnection.h"

namespace Mongoose {

// The WebSocket side of a connection after its upgrade: reads the client's frames, joins
// fragments into messages, answers ping and close, and hands each message on as an event.
class WebsocketSession {
public:
    // `maxMessage` bounds a frame and a message joined from fragments alike.
    explicit WebsocketSession(std::size_t maxMessage) : maxMessage(maxMessage) {}

    // The 101 reply to an upgrade request carrying `clientKey`, `extraHeaders` as given.
    static std::string upgradeReply(std::string_view clientKey, std::string_view extraHeaders);

    enum class Step {
        incomplete,  // no whole frame yet
        handled,     // one frame was taken; `used` says how many bytes it had
        failed,      // the client broke the protocol: the connection must be closed
    };

    // Handles the frame at the start of `input`, answering and firing events through `c`.
    Step onFrame(std::string_view input, ManagedConnection& c, std::size_t& used);

private:
    std::size_t maxMessage;
    bool fragmenting = false;
    int fragmentOpcode = 0;
    std::string fragments;
};

}  // namespace Mongoose
