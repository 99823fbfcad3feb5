#include "platform/ProcessorShare.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace Platform {

namespace {

// Other work must have taken this much of the share's processor, and the processor moved to must
// be this much less busy, before the members move: the share does not hop after every burst.
constexpr double kCrowded = 0.25;

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool pin(pid_t thread, int processor)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return ::sched_setaffinity(thread, sizeof one, &one) == 0;
}

void unpin(pid_t thread, const cpu_set_t& processMask)
{
    ::sched_setaffinity(thread, sizeof processMask, &processMask);
}

// Busy and elapsed clock ticks of each processor so far, from /proc/stat.
struct Ticks {
    std::vector<std::uint64_t> busy, total;
};

Ticks readTicks()
{
    Ticks ticks;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(3));
        std::size_t processor = 0;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> processor >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (!fields && !fields.eof())
            continue;
        if (ticks.busy.size() <= processor) {
            ticks.busy.resize(processor + 1, 0);
            ticks.total.resize(processor + 1, 0);
        }
        // Time the hypervisor gave to others is no work of this machine's: it follows whichever
        // processor is busy, so moving for it would only move it along.
        ticks.busy[processor] = user + nice + system + irq + softirq;
        ticks.total[processor] = ticks.busy[processor] + idle + iowait + steal;
    }
    return ticks;
}

// Nanoseconds the thread has run so far, or 0 when that cannot be read.
std::uint64_t runTime(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    std::uint64_t ran = 0;
    stat >> ran;
    return stat ? ran : 0;
}

struct Share {
    std::mutex mutex;
    bool open = false;
    cpu_set_t processMask{};
    int processor = -1;
    std::vector<pid_t> members;
    // What rebalance last saw.
    Ticks ticks;
    std::uint64_t membersRan = 0;
};

Share& share()
{
    static Share instance;
    return instance;
}

std::uint64_t membersRunTime(const Share& s)
{
    std::uint64_t ran = 0;
    for (const pid_t member : s.members)
        ran += runTime(member);
    return ran;
}

// Rebalancing looks at what happened since this: a member that joins or leaves starts the window
// again, so that a thread's whole life is not counted as run in one window or missing from it.
void startWindow(Share& s)
{
    s.ticks = readTicks();
    s.membersRan = membersRunTime(s);
}

}  // namespace

std::vector<int> ProcessorShare::allowedProcessors()
{
    std::vector<int> processors;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0)
        return processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &mask))
            processors.push_back(processor);
    }
    return processors;
}

void ProcessorShare::open()
{
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open)
        return;
    CPU_ZERO(&s.processMask);
    if (::sched_getaffinity(0, sizeof s.processMask, &s.processMask) != 0 || CPU_COUNT(&s.processMask) < 2)
        return;
    const int here = ::sched_getcpu();
    if (here < 0 || !CPU_ISSET(here, &s.processMask))
        return;
    const pid_t self = currentThread();
    if (!pin(self, here))
        return;
    s.open = true;
    s.processor = here;
    s.members = {self};
    startWindow(s);
}

void ProcessorShare::close()
{
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.open)
        return;
    for (const pid_t member : s.members)
        unpin(member, s.processMask);
    s.members.clear();
    s.open = false;
}

ProcessorShare::Membership ProcessorShare::join()
{
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.open)
        return Membership();
    const pid_t self = currentThread();
    if (!pin(self, s.processor))
        return Membership();
    s.members.push_back(self);
    startWindow(s);
    return Membership(self);
}

// A member that ends leaves before its thread identifier can go to another thread: the share only
// ever moves threads that are still its members.
ProcessorShare::Membership::~Membership()
{
    if (thread == 0)
        return;
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = std::find(s.members.begin(), s.members.end(), thread);
    if (it == s.members.end())
        return;
    s.members.erase(it);
    unpin(thread, s.processMask);
    if (s.open)
        startWindow(s);
}

void ProcessorShare::release()
{
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open)
        unpin(0, s.processMask);
}

int ProcessorShare::processorFor(int current, double othersOnCurrent, const std::vector<double>& busy,
                                 const std::vector<bool>& allowed)
{
    if (othersOnCurrent < kCrowded)
        return current;
    int best = current;
    double least = othersOnCurrent - kCrowded;
    for (std::size_t processor = 0; processor < busy.size() && processor < allowed.size(); ++processor) {
        if (allowed[processor] && static_cast<int>(processor) != current && busy[processor] < least) {
            least = busy[processor];
            best = static_cast<int>(processor);
        }
    }
    return best;
}

void ProcessorShare::rebalance()
{
    Share& s = share();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.open)
        return;
    // The next window starts now, whatever this one decides.
    const Ticks before = std::exchange(s.ticks, readTicks());
    const std::uint64_t ranBefore = std::exchange(s.membersRan, membersRunTime(s));
    const Ticks& now = s.ticks;
    const std::uint64_t ran = s.membersRan;
    const auto processors = std::min(now.busy.size(), before.busy.size());
    const auto current = static_cast<std::size_t>(s.processor);
    if (current >= processors)
        return;
    std::vector<double> busy(processors, 0.0);
    std::vector<bool> allowed(processors, false);
    for (std::size_t processor = 0; processor < processors; ++processor) {
        const auto total = now.total[processor] - before.total[processor];
        busy[processor] = total == 0 ? 0.0
                                     : static_cast<double>(now.busy[processor] - before.busy[processor]) /
                                           static_cast<double>(total);
        allowed[processor] = CPU_ISSET(processor, &s.processMask);
    }
    // Of the current processor's busy time, what the members did not run.
    double others = busy[current];
    const auto total = now.total[current] - before.total[current];
    if (total != 0 && ran >= ranBefore) {
        const double period = static_cast<double>(total) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        others = std::max(0.0, others - static_cast<double>(ran - ranBefore) / period);
    }
    const int next = processorFor(s.processor, others, busy, allowed);
    if (next == s.processor)
        return;
    for (const pid_t member : s.members)
        pin(member, next);
    s.processor = next;
}

}  // namespace Platform
