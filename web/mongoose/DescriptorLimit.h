#pragma once

#include <cstddef>

namespace Mongoose {

// The process's open-file limit as the web server sees it: raised as far as it may go, and split
// so that web clients can never take the descriptors the Modbus listeners, their masters, the
// log and the project files need.
class DescriptorLimit {
public:
    // Raises the soft limit to the hard one (or, without a hard limit, to the system's ceiling);
    // returns the soft limit in force afterwards.
    static std::size_t raise();

    // How many web connections a process with this soft limit may hold: the limit less a
    // reserve of a quarter of it, at least kMinReserve.
    static std::size_t webShare(std::size_t limit);

    static constexpr std::size_t kMinReserve = 64;
};

}  // namespace Mongoose
