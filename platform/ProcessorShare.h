#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace Platform {

// The service thread and the web-server thread hand every REST request and every live-session
// message to each other and back, and each hand-over wakes the other. Woken on a processor of its
// own, a sleeping thread costs an interprocessor interrupt and the wake-up of an idle processor,
// which on a virtual machine are tens of microseconds each; woken on the processor its waker is
// about to leave, it costs a switch. The share keeps such threads on one processor: the one the
// opening thread runs on, and another when other work crowds it. Every other thread the members
// start gets the processors of the process back.
class ProcessorShare {
public:
    // The calling thread opens the share on the processor it runs on and becomes its first member;
    // nothing happens when the process may use only one processor. Closing lets every member run
    // anywhere again.
    static void open();
    static void close();

    // The calling thread joins the share for the life of the membership; nothing when it is closed.
    class Membership {
    public:
        Membership() = default;
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        ~Membership();

    private:
        friend class ProcessorShare;
        explicit Membership(pid_t thread) : thread(thread) {}
        pid_t thread = 0;
    };
    [[nodiscard]] static Membership join();

    // A thread started by a member: it inherited the share's processor and takes the process's
    // processors back. Nothing when the share is closed.
    static void release();

    // Called now and then by a member: when other work took a good part of the share's processor
    // since the last call and another allowed processor was far less busy, the members move there.
    static void rebalance();

    // The decision of rebalance: the processor to move to, or `current` to stay. `busy` holds each
    // processor's busy fraction over the period (allowed or not), `othersOnCurrent` the fraction of
    // the current one that went to threads other than the members.
    static int processorFor(int current, double othersOnCurrent, const std::vector<double>& busy,
                            const std::vector<bool>& allowed);

    // The processors the calling thread may run on.
    static std::vector<int> allowedProcessors();
};

}  // namespace Platform
