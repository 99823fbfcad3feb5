#pragma once

namespace Platform {

// Tells systemd, when it started the process with a notify socket (NOTIFY_SOCKET), about a change
// of the service's state, e.g. "READY=1" or "STOPPING=1". True when the message was sent or when
// no notify socket is set; false with errno set when sending failed.
bool notifyServiceManager(const char* state);

}  // namespace Platform
