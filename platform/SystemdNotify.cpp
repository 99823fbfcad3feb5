#include "platform/SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <cerrno>

namespace Platform {

bool notifyServiceManager(const char* state)
{
    // 0: no notify socket, nobody to tell; negative: the negated errno of the failed send.
    const int result = sd_notify(0, state);
    if (result < 0) {
        errno = -result;
        return false;
    }
    return true;
}

}  // namespace Platform
