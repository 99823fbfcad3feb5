#pragma once

#include <cstddef>

namespace Mongoose {

// The web clients' share of the process's open descriptors, so that a pile of them can never take
// the descriptors the Modbus listeners, their masters, the log and the project files need.
class DescriptorShare {
public:
    // How many web connections a process may hold with this soft limit (raised first, see
    // Platform::raiseDescriptorLimit): the limit less a reserve of a quarter of it, at least
    // kMinReserve.
    static std::size_t webConnections(std::size_t limit);

    static constexpr std::size_t kMinReserve = 64;
};

}  // namespace Mongoose
