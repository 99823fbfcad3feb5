#include "platform/WakeEvent.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <memory>

namespace Platform {

namespace {

int wakeSignal() { return SIGRTMIN + 2; }

// The signal only interrupts; the wait that it ends tells why.
void ignoreWakeSignal(int) {}

void installHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = &ignoreWakeSignal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait interrupted by it must return.
        action.sa_flags = 0;
        ::sigaction(wakeSignal(), &action, nullptr);
    });
}

}  // namespace

struct WakeEvent::Waiter {
    pthread_t thread;
    sigset_t waitMask;  // the thread's mask with the wake signal let in
};

WakeEvent::WakeEvent() { installHandler(); }

WakeEvent::~WakeEvent() { detach(); }

void WakeEvent::attach() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wakeSignal());
    auto waiter = std::make_unique<Waiter>();
    waiter->thread = ::pthread_self();
    ::pthread_sigmask(SIG_BLOCK, &wake, &waiter->waitMask);
    sigdelset(&waiter->waitMask, wakeSignal());
    std::lock_guard<std::mutex> lock(mutex_);
    delete waiter_;
    waiter_ = waiter.release();
}

void WakeEvent::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    delete waiter_;
    waiter_ = nullptr;
}

void WakeEvent::signal() {
    signalled_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiter_ != nullptr) {
        // Blocked outside the thread's waits, the signal stays pending until its next wait,
        // which it then ends at once: no signal is lost between a look and a wait.
        ::pthread_kill(waiter_->thread, wakeSignal());
    }
}

void WakeEvent::clear() { signalled_.store(false); }

int WakeEvent::poll(pollfd* fds, unsigned long count, int timeoutMs) const {
    if (signalled_.load()) {
        errno = EINTR;
        return -1;
    }
    const Waiter* waiter = waiter_;  // written only by the waiting thread itself
    if (waiter == nullptr) {
        return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    }
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    return ::ppoll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &timeout, &waiter->waitMask);
}

}  // namespace Platform
