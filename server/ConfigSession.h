#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/ConnectionId.h"

namespace QuorvaneServer {

// One open WebSocket on "/api/configSession", which receives the change notifications and the
// heartbeats of the server.
class ConfigSession {
public:
    explicit ConfigSession(Common::ConnectionId connectionID) : connectionID(connectionID) {}
    ConfigSession(const ConfigSession&) = delete;
    ConfigSession& operator=(const ConfigSession&) = delete;

    // The number of the message about to be sent: 0, 1, ..., 32766, then 0 again. Notifications
    // and heartbeats share the one count.
    std::int32_t nextMessageSequence();

    const Common::ConnectionId connectionID;

private:
    std::mutex mutex;
    std::int32_t messageSequence = 0;
};

}  // namespace QuorvaneServer
