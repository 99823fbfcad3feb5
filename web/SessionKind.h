#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/ServerTask.h"
#include "web/ReceiveItem.h"

// The one place that knows the kinds of WebSocket session: which requests open one, how a
// connection carries its kind, and which server task ends each when its WebSocket goes.
namespace Mongoose::WebServer {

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

// The session a request of this kind opens; nothing for every request that opens none.
constexpr std::optional<WebsocketSessionKind> sessionKindOf(int endpointOperationID)
{
    switch (endpointOperationID) {
    case Common::ReceiveItem::getConfigSession:
        return WebsocketSessionKind::config;
    case Common::ReceiveItem::getRegisterListSession:
    case Common::ReceiveItem::getTagListSession:
        return WebsocketSessionKind::list;
    default:
        return std::nullopt;
    }
}

// The server task that ends a session of this kind once its WebSocket is gone; nothing for a
// byte that names no kind.
constexpr std::optional<QuorvaneServer::Thread::TaskVerb> closeVerbOf(std::uint8_t kind)
{
    switch (kind) {
    case WebsocketSessionKind::config:
        return QuorvaneServer::Thread::TaskVerb::closeConfigSession;
    case WebsocketSessionKind::list:
        return QuorvaneServer::Thread::TaskVerb::closeListSession;
    default:
        return std::nullopt;
    }
}

}  // namespace Mongoose::WebServer
