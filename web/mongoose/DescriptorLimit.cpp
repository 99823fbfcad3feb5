/*
 * Raises the process's soft descriptor limit, then works out from such a limit how many
 * descriptors web connections may use.
 */
#include "web/mongoose/DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace Mongoose {

namespace {

// The kernel's ceiling for any process's limit, fs.nr_open.
rlim_t systemCeiling()
{
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0) {
        return static_cast<rlim_t>(value);
    }
    return 1024 * 1024;
}

}  // namespace

std::size_t DescriptorLimit::raise()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? systemCeiling() : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) {
        return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(target) : static_cast<std::size_t>(limit.rlim_cur);
    }
    // Only the soft value changes; the hard limit is passed back as it was read.
    const rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        return static_cast<std::size_t>(target);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DescriptorLimit::webShare(std::size_t limit)
{
    const std::size_t reserve = std::max(kMinReserve, limit / 4);
    // A limit of 1024 reserves 256 and leaves 768; a limit of 100 is not above twice the minimum
    // reserve, so it is halved to 50.
    return limit > 2 * reserve ? limit - reserve : limit / 2;
}

}  // namespace Mongoose
