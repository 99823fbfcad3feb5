#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Stand-in for the service control manager of the system's original platform: the process is its
// own manager. The dispatcher runs the service main function on the calling thread, the stop
// signals (SIGTERM, SIGINT) become the stop control of the registered control handler, and status
// reports are recorded and, under systemd, forwarded to it ("READY=1", "STOPPING=1").
// Failures return false or a null handle and leave the reason in errno.
namespace Platform::Service {

// Service types, states and controls keep the numbers of the original interface.
inline constexpr unsigned long kOwnProcess = 16;

inline constexpr unsigned long kStopped = 1;
inline constexpr unsigned long kStartPending = 2;
inline constexpr unsigned long kStopPending = 3;
inline constexpr unsigned long kRunning = 4;

inline constexpr unsigned long kAcceptStop = 1;
inline constexpr unsigned long kControlStop = 1;

struct ServiceStatus {
    unsigned long serviceType = kOwnProcess;
    unsigned long currentState = kStopped;
    unsigned long controlsAccepted = 0;
    unsigned long win32ExitCode = 0;
    unsigned long serviceSpecificExitCode = 0;
    unsigned long checkPoint = 0;
    unsigned long waitHint = 0;

    bool operator==(const ServiceStatus&) const = default;
};

// The service main function; it gets the service name as its only argument.
using ServiceMainFunction = void (*)(unsigned long argc, char** argv);
using ControlHandler = void (*)(unsigned long control);

struct ServiceTableEntry {
    const char* serviceName;
    ServiceMainFunction serviceProc;
};

using StatusHandle = std::uintptr_t;
inline constexpr StatusHandle kNoStatusHandle = 0;

// Runs the single service of `table` (ended by an entry with a null name) on the calling thread
// and returns once its main function has returned. Call it before any thread is created: it blocks
// the stop signals in the calling thread, which every later thread inherits. A service that does
// not register a handler cannot be stopped by signal. False (EINVAL) for a table without exactly
// one service, (EBUSY) while a dispatcher already runs.
bool startServiceCtrlDispatcher(const ServiceTableEntry* table);

// Only while the dispatcher runs and only for its service's name (otherwise ESRCH or EINVAL).
// The handler is called on the signal thread, one control at a time.
StatusHandle registerServiceCtrlHandler(const char* serviceName, ControlHandler handler);

// False (EINVAL) for a handle that is not the current registration, or when systemd could not be
// told of running or stop pending; a failed report is not recorded.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

// The reports that succeeded since the dispatcher was last started, oldest first.
std::vector<ServiceStatus> reportedStatuses();

// Stop signals the signal thread has taken since the dispatcher was last started; the handler,
// when one was registered, has returned for each of them.
unsigned long deliveredControls();

// Test seam: called on every report before it is forwarded; false makes the report fail (EIO).
// An empty function removes it.
using ReportHook = std::function<bool(const ServiceStatus&)>;
void setReportHook(ReportHook hook);

}  // namespace Platform::Service
