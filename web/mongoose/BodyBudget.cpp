#include "web/mongoose/BodyBudget.h"

#include <boost/asio/post.hpp>

#include "web/mongoose/ManagedConnection.h"

namespace Mongoose {

bool BodyBudget::reserve(std::size_t n)
{
    if (used != 0 && (n > limit || used > limit - n)) {
        return false;
    }
    used += n;
    return true;
}

void BodyBudget::release(std::size_t n)
{
    used = n > used ? 0 : used - n;
    if (waiting.empty()) {
        return;
    }
    // Every waiter tries again, oldest first, each from a handler of its own: the one giving
    // room back may be deep inside its own request. Those that still find no room wait again.
    std::deque<std::weak_ptr<ManagedConnection>> woken;
    woken.swap(waiting);
    boost::asio::post(ioc, [woken = std::move(woken)] {
        for (const auto& weak : woken) {
            if (const auto c = weak.lock()) {
                c->budgetFreed();
            }
        }
    });
}

}  // namespace Mongoose
