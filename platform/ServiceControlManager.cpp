/*
 * Runs one service main function on the calling thread while a signal thread turns stop signals
 * into calls of the registered handler. A single mutex-guarded manager object links the two
 * threads: the dispatcher resets it for a run, registration puts a handler and a handle in it, and
 * status reports must present that handle. A report passes the hook, then the systemd
 * notification, and is recorded last, so a failure at either step leaves no record. The handler,
 * the hook and the service main function are called with the mutex free, because they may call
 * back into these functions.
 */
#include "platform/ServiceControlManager.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/SignalThread.h"
#include "platform/SystemdNotify.h"

namespace Platform::Service {
namespace {

// The mutex guards every other field. Starting a run resets the fields of the previous one but
// leaves lastHandle and hook, which carry over from run to run.
struct Manager {
    std::mutex mutex;
    bool dispatching = false;
    std::string serviceName;
    ControlHandler handler = nullptr;
    StatusHandle handle = kNoStatusHandle;
    StatusHandle lastHandle = kNoStatusHandle;
    std::vector<ServiceStatus> reports;
    unsigned long delivered = 0;
    ReportHook hook;
};

Manager& manager()
{
    static Manager instance;
    return instance;
}

// What systemd is told of a state; the other states need no word.
const char* notifyState(unsigned long state)
{
    switch (state) {
    case kRunning: return "READY=1";
    case kStopPending: return "STOPPING=1";
    default: return nullptr;
    }
}

void deliverStop()
{
    Manager& m = manager();
    ControlHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        handler = m.handler;
    }
    // Outside the lock: the handler reports its status through this manager.
    if (handler != nullptr) {
        handler(kControlStop);
    }
    // Counted only after the handler has returned. A stop that arrives before registration finds a
    // null handler and is counted all the same, but is not kept for a later handler.
    std::lock_guard<std::mutex> lock(m.mutex);
    ++m.delivered;
}

}  // namespace

bool startServiceCtrlDispatcher(const ServiceTableEntry* table)
{
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceProc == nullptr ||
        table[1].serviceName != nullptr) {
        errno = EINVAL;
        return false;
    }
    Manager& m = manager();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.dispatching) {
            errno = EBUSY;
            return false;
        }
        m.dispatching = true;
        m.serviceName = table[0].serviceName;
        m.handler = nullptr;
        m.handle = kNoStatusHandle;
        m.reports.clear();
        m.delivered = 0;
    }

    std::optional<SignalThread> signalThread;
    try {
        signalThread.emplace([](int) { deliverStop(); });
    } catch (const std::system_error& e) {
        // Without this reset, every later start would fail with EBUSY.
        std::lock_guard<std::mutex> lock(m.mutex);
        m.dispatching = false;
        errno = e.code().value();
        return false;
    }

    std::string name = table[0].serviceName;
    char* argv[] = {name.data(), nullptr};
    table[0].serviceProc(1, argv);

    // Joins the signal thread, so no handler call is still in progress when the handler is cleared
    // below. This must come before the lock: deliverStop takes the same mutex, and joining while
    // holding it could deadlock.
    signalThread.reset();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.dispatching = false;
    m.handler = nullptr;
    m.handle = kNoStatusHandle;
    return true;
}

StatusHandle registerServiceCtrlHandler(const char* serviceName, ControlHandler handler)
{
    Manager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.dispatching) {
        errno = ESRCH;
        return kNoStatusHandle;
    }
    if (serviceName == nullptr || handler == nullptr || m.serviceName != serviceName) {
        errno = EINVAL;
        return kNoStatusHandle;
    }
    m.handler = handler;
    // A fresh value on every registration, so that a handle of an earlier run is refused.
    m.handle = ++m.lastHandle;
    return m.handle;
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status)
{
    Manager& m = manager();
    ReportHook hook;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (handle == kNoStatusHandle || handle != m.handle) {
            errno = EINVAL;
            return false;
        }
        hook = m.hook;
    }
    if (hook && !hook(status)) {
        errno = EIO;
        return false;
    }
    // For example, kStartPending and kStopped yield null here and go straight to the record.
    if (const char* state = notifyState(status.currentState)) {
        if (!notifyServiceManager(state)) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    m.reports.push_back(status);
    return true;
}

std::vector<ServiceStatus> reportedStatuses()
{
    Manager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.reports;
}

unsigned long deliveredControls()
{
    Manager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.delivered;
}

void setReportHook(ReportHook hook)
{
    Manager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.hook = std::move(hook);
}

}  // namespace Platform::Service
