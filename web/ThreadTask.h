#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Task.h"

namespace Mongoose::WebServer {

// What the web-server thread is asked to do between two polls; the value is the verb number.
// Declared apart from the thread so the router can post it; the thread names them
// Thread::TaskVerb and Thread::Task.
enum class ThreadTaskVerb : int {
    stop = 0,                // none
    closeListSessions = 1,   // unsigned long connection identifier, string body
    submitProjectPut = 2,    // unsigned long connection identifier, string body
};

using ThreadTask = ::Thread::Task::BasicTask<ThreadTaskVerb>;

// The first user-data byte of a WebSocket connection: which kind of session it carries.
enum WebsocketSessionKind : std::uint8_t {
    config = 0,
    list = 1,
};

// Indices of the two user-data bytes of a connection.
constexpr std::size_t sessionKindByte = 0;
// Index of the byte set to 1 once the system itself closed the WebSocket, so its close is not
// reported to the server.
constexpr std::size_t serverClosedMarker = 1;

}  // namespace Mongoose::WebServer
