#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "platform/WakeWord.h"

namespace Thread {

namespace detail {
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T, typename D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace detail

// A locked FIFO that any thread pushes into and exactly one consumer polls. There is no blocking
// pop: every consumer calls tryPop once per iteration of its own loop. A consumer with nothing else
// to do waits for the next push (waitForItem, waitForItemUntil) instead of spinning.
template <typename T>
class TaskQueue {
public:
    // A queue of owning pointers hands the pointer itself out; a queue of tasks hands out a shared
    // task that the consumer drops at the end of its iteration.
    using Popped = std::conditional_t<detail::IsUniquePtr<T>::value, T, std::shared_ptr<T>>;

    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void push(T&& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        // Woken under the lock: a consumer that wakes, pops and destroys the queue must not race
        // the producer's wake-up.
        if (sleepers_.load(std::memory_order_relaxed) != 0) {
            pushed_.wakeAll();
        }
    }

    // Pushes without waking the consumer: a producer that hands over several items at once pushes
    // them so and wakes the consumer once for all of them (wakeConsumer), rather than once each
    // while it is still busy with the next.
    void pushQuietly(T&& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
    }

    // Pushes without waking the consumer when it has said that it looks at the queue again by
    // itself soon (lookAgainBy): a stream of pushes then costs the producers no wake-up each.
    // True when the consumer must be woken for the item (wakeConsumer).
    bool pushLazily(T&& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        return !lookingAgain_;
    }

    // Called by the consumer: it comes back to the queue by `when` without being woken, so that
    // lazy pushes until then wait for it. The promise lapses when a wait reaches `when` and finds
    // the queue empty; lazy pushes wake the consumer again from then on.
    void lookAgainBy(std::chrono::steady_clock::time_point when) {
        std::lock_guard<std::mutex> lock(mutex_);
        lookingAgain_ = true;
        lookAgainBy_ = when;
    }

    // Woken outside the lock, so that the consumer, woken on the producer's processor, does not
    // find the mutex still held and go back to sleep on it. The items were pushed under the lock,
    // and a consumer counts itself asleep under it: one that went to sleep before the push is
    // seen here and woken, one that checks later finds the items. Unlike push, this needs a queue
    // that outlives the producer's call (a queue that outlives its producers).
    void wakeConsumer() const {
        if (sleepers_.load(std::memory_order_relaxed) != 0) {
            pushed_.wakeAll();
        }
    }

    // Returns at once when the queue holds an item, otherwise once one is pushed or `timeout` has
    // passed; true when the queue then holds an item. Takes nothing.
    bool waitForItem(std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepUntil(lock, std::chrono::steady_clock::now() + timeout, [this] { return !items_.empty(); });
        return !items_.empty();
    }

    // Returns at once when the queue holds an item, otherwise once one is pushed, `stop` is
    // requested, or `deadline` or the time by which the consumer said it would look again has
    // come; true when the queue then holds an item. Takes nothing.
    bool waitForItemUntil(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
        // Registered before the lock is taken and gone after it is released: a callback runs under
        // the queue's mutex, and one that runs at registration or is awaited at removal must not
        // find it held by this thread.
        std::stop_callback wake(stop, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            pushed_.wakeAll();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        const bool promised = lookingAgain_ && lookAgainBy_ < deadline;
        sleepUntil(lock, promised ? lookAgainBy_ : deadline, [&] { return !items_.empty() || stop.stop_requested(); });
        // Checked under the same lock as the lazy pushes: one that came before this sees the
        // promise kept, one after it wakes the consumer.
        if (items_.empty() && lookingAgain_ && std::chrono::steady_clock::now() >= lookAgainBy_) {
            lookingAgain_ = false;
        }
        return !items_.empty();
    }

    // The front item, or an empty pointer when the queue holds none.
    Popped tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            return Popped();
        }
        Popped front;
        if constexpr (detail::IsUniquePtr<T>::value) {
            front = std::move(items_.front());
        } else {
            front = std::make_shared<T>(std::move(items_.front()));
        }
        items_.pop_front();
        return front;
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    // Sleeps with `lock` released until `done` holds or `deadline` has come; `done` is checked
    // under the lock.
    template <typename Done>
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                    Done done) const {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const std::uint32_t seen = pushed_.current();
            sleepers_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            pushed_.sleepUntil(seen, deadline);
            lock.lock();
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    mutable std::mutex mutex_;
    mutable Platform::WakeWord pushed_;
    // Consumers asleep on pushed_, counted under the mutex; a producer wakes nobody when none is.
    mutable std::atomic<int> sleepers_{0};
    std::deque<T> items_;
    bool lookingAgain_ = false;
    std::chrono::steady_clock::time_point lookAgainBy_;
};

}  // namespace Thread
