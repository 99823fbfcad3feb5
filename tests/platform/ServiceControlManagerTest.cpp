/*
 * Runs the service dispatcher inside the test process and checks what it passes to the service
 * main, when it accepts handlers and status reports, how stop signals reach a handler and what
 * systemd is told. A test fills a Probe, usually with a body lambda, and dispatch() publishes it
 * through a global pointer before it starts the dispatcher. probeMain then records its arguments
 * and runs the body on the test's own thread, while probeHandler counts stops on another. Handlers
 * and reports are accepted only inside such a run, so the bodies make those calls and many results
 * are compared after dispatch() has returned.
 */
#include "platform/ServiceControlManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SignalThread.h"
#include "tests/support/StopSignals.h"

namespace Service = Platform::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using TestSupport::waitFor;

Service::ServiceStatus status(unsigned long state, unsigned long controls = 0, unsigned long checkPoint = 0)
{
    Service::ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = controls;
    s.checkPoint = checkPoint;
    return s;
}

// What the service main functions of these tests see and do; one test at a time uses it.
struct Probe {
    std::thread::id thread;
    std::string argv0;
    unsigned long argc = 0;
    // Atomic because the handler increments it on the signal thread while the body runs on the
    // test's thread.
    std::atomic<int> stops{0};
    // Not atomic: the handler writes it before it counts the stop, and the tests read it only
    // after dispatch() has returned.
    std::thread::id handlerThread;
    // Outlives the run on purpose, so that a test can try a handle whose run has ended.
    Service::StatusHandle handle = Service::kNoStatusHandle;
    // May stay empty; the service main then returns at once and the dispatcher with it.
    std::function<void()> body;
};
// The service main and the handler are plain function pointers and can carry no context, so they
// find their test's data here.
Probe* probe = nullptr;

void probeHandler(unsigned long control)
{
    if (control == Service::kControlStop) {
        probe->handlerThread = std::this_thread::get_id();
        ++probe->stops;
    }
}

void probeMain(unsigned long argc, char** argv)
{
    probe->thread = std::this_thread::get_id();
    probe->argc = argc;
    probe->argv0 = argv[0];
    if (probe->body) {
        probe->body();
    }
}

// Blocks until the service main has returned. The result is the dispatcher's own; when it refuses
// the table, the body has not run.
bool dispatch(Probe& p)
{
    probe = &p;
    const Service::ServiceTableEntry table[] = {{"TestService", &probeMain}, {nullptr, nullptr}};
    const bool ok = Service::startServiceCtrlDispatcher(table);
    // Cleared only after the dispatcher has returned, because probeMain and probeHandler use the
    // pointer without a null check.
    probe = nullptr;
    return ok;
}

TEST(ServiceDispatcher, RunsTheServiceMainOnTheCallingThreadWithItsName)
{
    Probe p;
    ASSERT_TRUE(dispatch(p));
    EXPECT_EQ(p.thread, std::this_thread::get_id());
    EXPECT_EQ(p.argc, 1u);
    EXPECT_EQ(p.argv0, "TestService");
}

TEST(ServiceDispatcher, RefusesATableWithoutExactlyOneServiceAndASecondDispatcher)
{
    const Service::ServiceTableEntry empty[] = {{nullptr, nullptr}};
    const Service::ServiceTableEntry two[] = {{"A", &probeMain}, {"B", &probeMain}, {nullptr, nullptr}};
    const Service::ServiceTableEntry noMain[] = {{"A", nullptr}, {nullptr, nullptr}};
    // The unary plus turns each array into a pointer, so that all four elements of the list have
    // one type.
    for (const Service::ServiceTableEntry* table : {static_cast<const Service::ServiceTableEntry*>(nullptr), +empty, +two, +noMain}) {
        // Reset on each round, or the EINVAL of the previous table could pass for this one's.
        errno = 0;
        EXPECT_FALSE(Service::startServiceCtrlDispatcher(table));
        EXPECT_EQ(errno, EINVAL);
    }

    Probe p;
    // Starts as true so that the check below also fails if the body never ran.
    bool nested = true;
    int nestedError = 0;
    p.body = [&] {
        const Service::ServiceTableEntry table[] = {{"TestService", &probeMain}, {nullptr, nullptr}};
        // Called from the service main, so the outer dispatcher is still active. The table itself
        // is valid, which leaves the second start as the only reason to refuse.
        nested = Service::startServiceCtrlDispatcher(table);
        // Copied at once, since later calls in the same run may overwrite errno.
        nestedError = errno;
    };
    ASSERT_TRUE(dispatch(p));
    EXPECT_FALSE(nested);
    EXPECT_EQ(nestedError, EBUSY);
}

TEST(ServiceRegistration, OnlyWhileDispatchingAndOnlyForTheDispatchedName)
{
    errno = 0;
    // With no dispatcher running even the right name is refused, with ESRCH; a wrong name during a
    // run gives EINVAL instead.
    EXPECT_EQ(Service::registerServiceCtrlHandler("TestService", &probeHandler), Service::kNoStatusHandle);
    EXPECT_EQ(errno, ESRCH);

    Probe p;
    Service::StatusHandle wrongName = 1;
    int wrongNameError = 0;
    p.body = [&] {
        wrongName = Service::registerServiceCtrlHandler("Other", &probeHandler);
        wrongNameError = errno;
        // The refused name before it must not use up the run's chance to register.
        p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kStartPending)));
    };
    ASSERT_TRUE(dispatch(p));
    EXPECT_EQ(wrongName, Service::kNoStatusHandle);
    EXPECT_EQ(wrongNameError, EINVAL);
    ASSERT_NE(p.handle, Service::kNoStatusHandle);

    // The handle of a run that has ended is refused, also in a later run.
    EXPECT_FALSE(Service::setServiceStatus(p.handle, status(Service::kRunning)));
    Probe later;
    later.body = [&] {
        // This run registers its own handler, so the refusal below is due to the old handle and
        // not to a missing registration.
        Service::registerServiceCtrlHandler("TestService", &probeHandler);
        errno = 0;
        EXPECT_FALSE(Service::setServiceStatus(p.handle, status(Service::kRunning)));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(Service::setServiceStatus(Service::kNoStatusHandle, status(Service::kRunning)));
    };
    ASSERT_TRUE(dispatch(later));
    // Empty for two reasons: the refused reports left no entry, and the start-pending report of
    // the first run went when this run began.
    EXPECT_TRUE(Service::reportedStatuses().empty());
}

TEST(ServiceStatusReports, AreRecordedInOrderAndAFailedReportIsNot)
{
    Probe p;
    Service::ServiceStatus pending = status(Service::kStartPending);
    pending.waitHint = 250;
    Service::ServiceStatus running = status(Service::kRunning, Service::kAcceptStop);
    running.waitHint = 250;
    Service::ServiceStatus stopped = status(Service::kStopped, 0, 3);
    stopped.win32ExitCode = 1064;
    p.body = [&] {
        p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
        EXPECT_TRUE(Service::setServiceStatus(p.handle, pending));
        // The hook returns false for the stop-pending state alone, which makes just that report
        // fail with EIO.
        Service::setReportHook([](const Service::ServiceStatus& s) { return s.currentState != Service::kStopPending; });
        errno = 0;
        EXPECT_FALSE(Service::setServiceStatus(p.handle, status(Service::kStopPending, 0, 4)));
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(Service::setServiceStatus(p.handle, running));
        // An empty function takes the hook out, so the last report goes through without it.
        Service::setReportHook({});
        EXPECT_TRUE(Service::setServiceStatus(p.handle, stopped));
    };
    ASSERT_TRUE(dispatch(p));
    // Four reports were made and one failed, so three remain, in the order of the calls.
    EXPECT_EQ(Service::reportedStatuses(), (std::vector<Service::ServiceStatus>{pending, running, stopped}));

    // A new run starts a new record.
    Probe next;
    ASSERT_TRUE(dispatch(next));
    EXPECT_TRUE(Service::reportedStatuses().empty());
}

// SIGTERM and SIGINT sent to the process reach the handler on the signal thread as the stop
// control, one at a time; the dispatcher returns when the service main does.
TEST(ServiceStopControl, TheStopSignalsBecomeTheStopControlOfTheHandler)
{
    // Each signal gets a run of its own, and the count of delivered controls has to start from
    // zero in each for the waits to hold.
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        Probe p;
        p.body = [&] {
            p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
            ASSERT_EQ(kill(getpid(), signalNumber), 0);
            // The second signal may be sent only after the first was delivered: a standard signal
            // that is already pending is not queued twice, and the two would merge into one. An
            // ASSERT that fails here leaves only the lambda, so the checks after dispatch() still
            // run.
            ASSERT_TRUE(waitFor([&] { return Service::deliveredControls() == 1; }));
            ASSERT_EQ(kill(getpid(), signalNumber), 0);
            ASSERT_TRUE(waitFor([&] { return Service::deliveredControls() == 2; }));
        };
        ASSERT_TRUE(dispatch(p));
        EXPECT_EQ(p.stops.load(), 2);
        EXPECT_NE(p.handlerThread, std::this_thread::get_id());
        // A default id would mean that the handler was never called, which the comparison above
        // would let pass.
        EXPECT_NE(p.handlerThread, std::thread::id());
    }
}

TEST(ServiceStopControl, ASignalBeforeTheHandlerIsRegisteredIsTakenAndDropped)
{
    Probe p;
    p.body = [&] {
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        // Deliveries are counted even when there is no handler to call.
        ASSERT_TRUE(waitFor([&] { return Service::deliveredControls() == 1; }));
        // Registering late must not replay the stop that was dropped.
        p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
    };
    ASSERT_TRUE(dispatch(p));
    EXPECT_EQ(p.stops.load(), 0);
}

TEST(ServiceStopControl, SigpipeIsIgnored)
{
    Probe p;
    // The run has ended before the write below, so the disposition has to outlast the dispatcher.
    ASSERT_TRUE(dispatch(p));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // Without the disposition this write would end the process.
    errno = 0;
    EXPECT_EQ(write(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

// A stand-in for systemd's end of the notify protocol: an AF_UNIX datagram socket whose path is
// given to the service as NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket()
    {
        char pattern[] = "/tmp/qv-notify-XXXXXX";
        folder = mkdtemp(pattern);
        path = folder / "notify";
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the last byte is never written, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Bounds receive() to 30 seconds, so that a missing message fails the test instead of
        // hanging it.
        timeval timeout{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // The environment belongs to the whole process, so only one of these sockets can be in use
        // at a time. It is set after the bind, when the path can be reached.
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd);
        fs::remove_all(folder);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Takes one datagram per call. A timeout or error gives a text that no message equals, which
    // then shows in the failed comparison.
    std::string receive()
    {
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
    }
    // Anything queued at once, without waiting.
    std::optional<std::string> pending()
    {
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    fs::path folder;
    fs::path path;
    int fd = -1;
};

TEST(ServiceStatusReports, RunningAndStopPendingAreToldToSystemd)
{
    NotifySocket systemd;
    Probe p;
    p.body = [&] {
        p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kStartPending)));
        // Looking without waiting is enough: a local datagram sent during the report would already
        // be queued when the report returns.
        EXPECT_FALSE(systemd.pending().has_value());
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kRunning, Service::kAcceptStop)));
        EXPECT_EQ(systemd.receive(), "READY=1");
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kStopPending, 0, 4)));
        EXPECT_EQ(systemd.receive(), "STOPPING=1");
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kStopped, 0, 3)));
        EXPECT_FALSE(systemd.pending().has_value());
    };
    ASSERT_TRUE(dispatch(p));
    // All four are recorded, also the two that sent nothing.
    EXPECT_EQ(Service::reportedStatuses().size(), 4u);
}

TEST(ServiceStatusReports, ANotifySocketThatCannotBeReachedFailsTheReport)
{
    NotifySocket systemd;
    // Points the service at a name in the same folder where no socket exists.
    setenv("NOTIFY_SOCKET", (systemd.folder / "missing").c_str(), 1);
    Probe p;
    p.body = [&] {
        p.handle = Service::registerServiceCtrlHandler("TestService", &probeHandler);
        // Succeeds in spite of the bad path, because this state sends no message.
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kStartPending)));
        EXPECT_FALSE(Service::setServiceStatus(p.handle, status(Service::kRunning, Service::kAcceptStop)));
        EXPECT_FALSE(Service::setServiceStatus(p.handle, status(Service::kStopPending, 0, 4)));
        // Without a notify socket there is nobody to tell, and the report succeeds.
        unsetenv("NOTIFY_SOCKET");
        EXPECT_TRUE(Service::setServiceStatus(p.handle, status(Service::kRunning, Service::kAcceptStop)));
    };
    ASSERT_TRUE(dispatch(p));
    const auto reports = Service::reportedStatuses();
    // Four reports were tried; the two that could not be sent left no entry.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].currentState, Service::kStartPending);
    EXPECT_EQ(reports[1].currentState, Service::kRunning);
}

TEST(SignalThread, EndsWithoutCallingItsCallback)
{
    std::atomic<int> calls{0};
    {
        Platform::SignalThread thread([&](int) { ++calls; });
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    }
    // Still 1 after the destructor: ending the thread must not look like another signal to the
    // callback.
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
