#include "platform/SignalThread.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace Platform {
namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void SignalThread::blockStopSignals()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that closes its socket must cost a failed send, not the process.
    signal(SIGPIPE, SIG_IGN);
}

SignalThread::SignalThread(Callback callback) : callback_(std::move(callback))
{
    blockStopSignals();
    thread_ = std::thread([this] { run(); });
}

SignalThread::~SignalThread()
{
    // The wake-up is a stop signal aimed at this thread alone; `ending_` tells it apart.
    ending_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalThread::run()
{
    const sigset_t set = stopSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0) {
            continue;
        }
        if (ending_.load()) {
            return;
        }
        callback_(signalNumber);
    }
}

}  // namespace Platform
