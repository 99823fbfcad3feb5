/*
 * Lifts the soft open-file limit to the hard one where it is lower, and returns 0 when the limits
 * cannot be read.
 */
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

namespace Platform {

unsigned long raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return 0;
    }
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            // Updated only on success, so a refused change returns the old limit.
            files = raised;
        }
    }
    return static_cast<unsigned long>(files.rlim_cur);
}

}  // namespace Platform
