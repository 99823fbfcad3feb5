/*
 * Splits a descriptor limit between web connections and a reserve: 200 gives 136, 100 gives 50.
 */
#include "web/mongoose/DescriptorShare.h"

#include <algorithm>

namespace Mongoose {

std::size_t DescriptorShare::webConnections(std::size_t limit)
{
    const std::size_t reserve = std::max(kMinReserve, limit / 4);
    return limit > 2 * reserve ? limit - reserve : limit / 2;
}

}  // namespace Mongoose
