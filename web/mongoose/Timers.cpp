/*
 * Runs callbacks once or repeatedly on the io_context; the map finds a timer by its identifier,
 * while each pending wait holds its own reference.
 */
#include "web/mongoose/Timers.h"

namespace Mongoose {

Manager::TimerId Timers::add(std::chrono::milliseconds period, bool repeat, std::function<void()> fn)
{
    const Manager::TimerId id = nextId++;
    auto timer = std::make_shared<Timer>(ioc, period, repeat, std::move(fn));
    timer->timer.expires_after(period);
    timers.emplace(id, timer);
    arm(id, timer);
    return id;
}

void Timers::cancel(Manager::TimerId id)
{
    const auto it = timers.find(id);
    if (it == timers.end()) {
        return;
    }
    // A wait that has already expired completes without an error despite the cancel; this flag
    // keeps its callback from running.
    it->second->cancelled = true;
    it->second->timer.cancel();
    timers.erase(it);
}

void Timers::cancelAll()
{
    for (auto& [id, timer] : timers) {
        timer->cancelled = true;
        timer->timer.cancel();
    }
}

void Timers::arm(Manager::TimerId id, const std::shared_ptr<Timer>& timer)
{
    timer->timer.async_wait([this, id, timer](const boost::system::error_code& ec) {
        if (ec || timer->cancelled) {
            return;
        }
        if (timer->repeat) {
            // Counted from the last expiry, so delays do not add up: a 100 ms timer handled at 107
            // is next due at 200.
            timer->timer.expires_at(timer->timer.expiry() + timer->period);
            arm(id, timer);
        } else {
            timers.erase(id);
        }
        // Rearmed or erased by now, so the callback may cancel its own timer or throw.
        timer->fn();
    });
}

}  // namespace Mongoose
