#pragma once

#include <cstdint>

namespace Common {

// Identifier of one HTTP or WebSocket connection of the web server. It travels in request objects,
// messages, sessions, task parameters and the wake-up protocol, always as this one type.
using ConnectionId = std::uint64_t;

}  // namespace Common
