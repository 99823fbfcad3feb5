/*
 * Drives serviceMain through the service control dispatcher inside the test process, with real
 * stop signals. A test sets fakeRun and perhaps a report hook, then dispatch() leads through
 * serviceMain to the runServer defined here, which signals its own process and waits for the stop
 * event. Afterwards the test compares the log file and the reported statuses with the expected
 * ones. fakeRun is shared by all of this, so it has to be reset before a further dispatch in the
 * same test.
 */
#include "server/ServiceMain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/ServiceControlManager.h"
#include "platform/SignalThread.h"
#include "server/ServerRun.h"
#include "tests/support/StopSignals.h"

namespace Service = Platform::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using TestSupport::waitFor;

// What the stand-in server run does and saw, set by each test.
struct FakeRun {
    // The three flags and the folder are results written by runServer; the members after them are
    // settings it reads.
    bool called = false;
    bool stopSignalledAtEntry = false;
    bool stoppedInTime = false;
    fs::path workingDirectory;
    // Sent to the process once the run has written its start lines; 0: none.
    int stopSignal = SIGTERM;
    // Stop signals the run sends before the one it waits for, each after the previous was taken.
    int ignoredStops = 0;
    // Makes the run throw after its first log line.
    bool fail = false;
};
FakeRun fakeRun;

}  // namespace

// The server run of the service, replaced: it writes the run's lines and waits for the stop event.
namespace QuorvaneServer {
// The signature has to match the declaration in ServerRun.h, or serviceMain's call would not link
// to this definition.
void runServer(std::ostream& serviceLog, const Platform::Event& stopEvent)
{
    fakeRun.called = true;
    fakeRun.workingDirectory = fs::current_path();
    // A zero wait only polls the event, which shows whether a stop sent during the start got
    // through.
    fakeRun.stopSignalledAtEntry = stopEvent.wait(0ms) == Platform::Event::WaitResult::signalled;
    serviceLog << "Logging successfully initialized.\n" << std::flush;
    if (fakeRun.fail) {
        throw std::runtime_error("Could not open config file.");
    }
    serviceLog << "QuorvaneServer has been created.\n" << std::flush;
    serviceLog << "QuorvaneServer has been started.\n" << std::flush;
    for (int i = 0; i < fakeRun.ignoredStops; ++i) {
        // Read before the signal is sent: if the control were delivered first, the count would
        // already include it and waitFor would run to its time limit.
        const unsigned long before = Service::deliveredControls();
        kill(getpid(), SIGTERM);
        waitFor([&] { return Service::deliveredControls() > before; });
        // A stop that should have been ignored ends the run here, with stoppedInTime still false
        // and the last two lines unwritten, so the test fails.
        if (stopEvent.wait(0ms) == Platform::Event::WaitResult::signalled) {
            return;
        }
    }
    if (fakeRun.stopSignal != 0) {
        kill(getpid(), fakeRun.stopSignal);
    }
    // The limit turns a lost stop into a failed check instead of a test that hangs.
    fakeRun.stoppedInTime = stopEvent.wait(30s) == Platform::Event::WaitResult::signalled;
    serviceLog << "Service stop event was triggered.\n" << std::flush;
    serviceLog << "QuorvaneServer has been stopped.\n" << std::flush;
}
}  // namespace QuorvaneServer

namespace {

// Entries 4 to 8 come from runServer above, the others from serviceMain. Tests pick entries by
// index and cut off the last one, so a change of order or length affects them too.
const std::vector<std::string> kOrdinaryRun = {
    "Service control handle registration succeeded.",
    "Set service status to \"Start Pending\" succeeded.",
    "Service stop event for monitoring service stop commands creation succeeded.",
    "Set service status to \"Start Running\" succeeded.",
    "Logging successfully initialized.",
    "QuorvaneServer has been created.",
    "QuorvaneServer has been started.",
    "Service stop event was triggered.",
    "QuorvaneServer has been stopped.",
    "Set service status to \"Service Stopped\" succeeded.",
};

// Builds an expected status; the wait hint is the same 250 in every one.
Service::ServiceStatus status(unsigned long state, unsigned long controls, unsigned long exitCode, unsigned long checkPoint)
{
    Service::ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = controls;
    s.win32ExitCode = exitCode;
    s.checkPoint = checkPoint;
    s.waitHint = 250;
    return s;
}

// Only the running status accepts a stop, which is why one sent during the start has no effect.
const Service::ServiceStatus kStartPending = status(Service::kStartPending, 0, 0, 0);
const Service::ServiceStatus kRunning = status(Service::kRunning, Service::kAcceptStop, 0, 0);
const Service::ServiceStatus kStopPending = status(Service::kStopPending, 0, 0, 4);
const Service::ServiceStatus kStopped = status(Service::kStopped, 0, 0, 3);

// The service runs in the folder of its executable, the test binary's.
const fs::path kExecutableFolder = fs::canonical("/proc/self/exe").parent_path();
// Has to stay below kExecutableFolder: constants in one source file are initialised from top to
// bottom.
const fs::path kServiceLog = kExecutableFolder / "Logs" / "ServiceLog.txt";

// Splits the log at its line feeds and gives an empty list when the file is missing. For "a\nb\n"
// start moves from 0 to 2 to 4, the size, and the check holds; for "a\nb" it stays at 2 while the
// size is 3, and the test fails.
std::vector<std::string> serviceLogLines()
{
    std::ifstream in(kServiceLog, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    std::string all = text.str();
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(all.substr(start, end - start));
    }
    EXPECT_EQ(start, all.size()) << "the last line lacks its line feed";
    return lines;
}

class ServiceMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeRun = FakeRun{};
        before = fs::current_path();
        // The manager's own working directory differs from the service's.
        fs::current_path(fs::temp_directory_path());
        // Leftovers of an earlier run would hide a service that no longer creates these folders.
        fs::remove_all(kExecutableFolder / "Logs");
        fs::remove_all(kExecutableFolder / "Config");
    }
    void TearDown() override
    {
        // Hooks capture locals of the test body by reference, so none may outlive its test.
        Service::setReportHook({});
        fs::current_path(before);
    }

    // The null entry ends the table. The result is true even when the service's start fails, so
    // tests look at the log and the reports for the outcome.
    static bool dispatch()
    {
        const Service::ServiceTableEntry table[] = {{QuorvaneServer::kServiceName, &QuorvaneServer::serviceMain}, {nullptr, nullptr}};
        return Service::startServiceCtrlDispatcher(table);
    }

    fs::path before;
};

TEST_F(ServiceMainTest, AnOrdinaryRunWritesTheTenLinesAndReportsEachState)
{
    // The second pass also shows that a new dispatch begins with a fresh log and a fresh list of
    // reports.
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        fakeRun = FakeRun{};
        fakeRun.stopSignal = signalNumber;
        ASSERT_TRUE(dispatch());
        EXPECT_TRUE(fakeRun.called);
        EXPECT_FALSE(fakeRun.stopSignalledAtEntry);
        EXPECT_TRUE(fakeRun.stoppedInTime);
        EXPECT_EQ(fakeRun.workingDirectory, kExecutableFolder);
        EXPECT_EQ(serviceLogLines(), kOrdinaryRun);
        EXPECT_EQ(Service::reportedStatuses(),
                  (std::vector<Service::ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
        // Created when missing, so that the log and the configuration files have a place.
        EXPECT_TRUE(fs::is_directory(kExecutableFolder / "Config"));
    }
}

TEST_F(ServiceMainTest, ASecondStartTruncatesTheLog)
{
    fs::create_directories(kServiceLog.parent_path());
    // These 4097 bytes are longer than the log of a run, so overwriting without truncating would
    // leave a tail of x characters; appending on the second start would give twenty lines.
    std::ofstream(kServiceLog) << std::string(4096, 'x') << "\n";
    ASSERT_TRUE(dispatch());
    fakeRun = FakeRun{};
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(serviceLogLines(), kOrdinaryRun);
}

TEST_F(ServiceMainTest, AStopWhileStartPendingIsIgnored)
{
    // The hook sends the stop from within the report and waits for its delivery, so the stop
    // surely falls in the start pending state.
    Service::setReportHook([](const Service::ServiceStatus& s) {
        if (s.currentState == Service::kStartPending) {
            const unsigned long before = Service::deliveredControls();
            kill(getpid(), SIGTERM);
            EXPECT_TRUE(waitFor([&] { return Service::deliveredControls() > before; }));
        }
        return true;
    });
    ASSERT_TRUE(dispatch());
    // One control from the hook and one from runServer, which is the stop that ends the run.
    EXPECT_EQ(Service::deliveredControls(), 2u);
    EXPECT_FALSE(fakeRun.stopSignalledAtEntry);
    EXPECT_TRUE(fakeRun.stoppedInTime);
    EXPECT_EQ(serviceLogLines(), kOrdinaryRun);
    EXPECT_EQ(Service::reportedStatuses(),
              (std::vector<Service::ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
}

TEST_F(ServiceMainTest, AFailedStopPendingReportLeavesTheServiceRunningForTheNextStop)
{
    std::atomic<int> stopPendings{0};
    // Other states pass without being counted. The first stop pending report makes the count 1 and
    // fails, the second makes it 2 and succeeds.
    Service::setReportHook([&](const Service::ServiceStatus& s) {
        return s.currentState != Service::kStopPending || ++stopPendings > 1;
    });
    fakeRun.ignoredStops = 1;
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(stopPendings.load(), 2);
    EXPECT_TRUE(fakeRun.stoppedInTime);
    EXPECT_EQ(serviceLogLines(), kOrdinaryRun);
    // Stop pending appears once although it was tried twice: a refused report is not listed, and
    // the log has no line for it either.
    EXPECT_EQ(Service::reportedStatuses(),
              (std::vector<Service::ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
}

// A report that fails ends the start where the Part of the log says, without running the server.
TEST_F(ServiceMainTest, AFailedReportWritesItsLineAndEndsTheStart)
{
    // The reports are those that succeeded before the failing one; no stopped status follows a
    // failed start.
    struct Case {
        unsigned long failingState;
        bool serverRuns;
        std::vector<std::string> lines;
        std::vector<Service::ServiceStatus> reports;
    };
    const std::vector<Case> cases = {
        {Service::kStartPending, false,
         {"Service control handle registration succeeded.", "Set service status to \"Start Pending\" failed."},
         {}},
        {Service::kRunning, false,
         {"Service control handle registration succeeded.", "Set service status to \"Start Pending\" succeeded.",
          "Service stop event for monitoring service stop commands creation succeeded.",
          "Set service status to \"Start Running\" failed."},
         {kStartPending}},
        {Service::kStopped, true,
         {kOrdinaryRun.begin(), kOrdinaryRun.end() - 1},
         {kStartPending, kRunning, kStopPending}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingState);
        fakeRun = FakeRun{};
        // The hook refers to the current case, so each pass installs its own before dispatching.
        Service::setReportHook([&](const Service::ServiceStatus& s) { return s.currentState != c.failingState; });
        ASSERT_TRUE(dispatch());
        EXPECT_EQ(fakeRun.called, c.serverRuns);
        std::vector<std::string> lines = c.lines;
        // The table holds only the first nine lines for this case, since the tenth changes from
        // succeeded to failed.
        if (c.failingState == Service::kStopped) {
            lines.push_back("Set service status to \"Service Stopped\" failed.");
        }
        EXPECT_EQ(serviceLogLines(), lines);
        EXPECT_EQ(Service::reportedStatuses(), c.reports);
    }
}

TEST_F(ServiceMainTest, OutsideTheDispatcherTheRegistrationFails)
{
    // Called directly, without a dispatcher to register with. The log must already be open at that
    // point, as the failure is its only line.
    QuorvaneServer::serviceMain(0, nullptr);
    EXPECT_FALSE(fakeRun.called);
    EXPECT_EQ(serviceLogLines(), std::vector<std::string>{"Service control handle registration failed."});
}

// serviceMain has to catch the exception and put its text into the log line; stop lines are absent
// because no stop was sent.
TEST_F(ServiceMainTest, AFailedServerRunIsLoggedAndReportedAsStoppedWithAnErrorCode)
{
    fakeRun.fail = true;
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(serviceLogLines(), (std::vector<std::string>{
                                     kOrdinaryRun[0], kOrdinaryRun[1], kOrdinaryRun[2], kOrdinaryRun[3],
                                     "Logging successfully initialized.",
                                     "The server run failed: Could not open config file.",
                                     "Set service status to \"Service Stopped\" succeeded.",
                                 }));
    const auto reports = Service::reportedStatuses();
    // Start pending, running and stopped, without stop pending. The fatal check also keeps back()
    // from being called on an empty list.
    ASSERT_EQ(reports.size(), 3u);
    // Differs from kStopped only in the exit code.
    EXPECT_EQ(reports.back(), status(Service::kStopped, 0, 1064, 3));
}

}  // namespace
