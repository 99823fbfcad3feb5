#include "platform/TimerSlack.h"

#include <sys/prctl.h>

namespace Platform {

void setTimerSlack(std::chrono::nanoseconds slack)
{
    // Only a hint: should the kernel refuse it, the waits just end a little later.
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count() > 0 ? slack.count() : 1));
}

}  // namespace Platform
