#include "server/ServiceMain.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "foundation/ServiceLog.h"
#include "platform/Event.h"
#include "platform/Process.h"
#include "platform/ServiceControlManager.h"
#include "server/ServerRun.h"

namespace QuorvaneServer {
namespace {

namespace Service = Platform::Service;

// The code the original platform reports for a service whose main function failed unexpectedly.
constexpr unsigned long kErrorExceptionInService = 1064;

// Shared by the service main function and the control handler, which runs on the signal thread.
// The mutex makes the handler's test of the state and its report one step, and keeps the stop
// event alive while the handler signals it.
std::mutex serviceMutex;
Service::ServiceStatus serviceStatus;
Service::StatusHandle serviceStatusHandle = Service::kNoStatusHandle;
std::unique_ptr<Platform::Event> serviceStopEvent;

void writeLine(const char* line)
{
    ServiceLog::write(line);
}

// Sets the reported fields and reports them; the wait hint keeps its value. The report itself runs
// outside the lock, since the control handler may be waiting for it. A failed report leaves the
// fields as they were, so that the handler never acts on a state nobody was told of.
bool reportStatus(unsigned long state, unsigned long controls, unsigned long exitCode, unsigned long checkPoint)
{
    Service::ServiceStatus previous;
    Service::ServiceStatus status;
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        previous = serviceStatus;
        serviceStatus.serviceType = Service::kOwnProcess;
        serviceStatus.currentState = state;
        serviceStatus.controlsAccepted = controls;
        serviceStatus.win32ExitCode = exitCode;
        serviceStatus.serviceSpecificExitCode = 0;
        serviceStatus.checkPoint = checkPoint;
        status = serviceStatus;
    }
    if (Service::setServiceStatus(serviceStatusHandle, status)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(serviceMutex);
    serviceStatus = previous;
    return false;
}

std::unique_ptr<Platform::Event> createStopEvent()
{
    try {
        return std::make_unique<Platform::Event>();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (const std::system_error& e) {
        errno = e.code().value();
    }
    return nullptr;
}

// The folder of the executable; every relative path of the system starts there.
void enterExecutableFolder()
{
    const std::string path = Platform::moduleFileName();
    const auto cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        return;
    }
    Platform::setCurrentDirectory(cut == 0 ? std::string("/") : path.substr(0, cut));
}

// The server run failing is not a stop: it is reported on standard error and in the service log,
// and the service reports stopped with an error code.
unsigned long runServerReportingFailure(std::ostream& serviceLog, const Platform::Event& stopEvent)
{
    std::string reason;
    try {
        runServer(serviceLog, stopEvent);
        return 0;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception";
    }
    ServiceLog::report("The server run failed: " + reason);
    return kErrorExceptionInService;
}

}  // namespace

void serviceMain(unsigned long /*argc*/, char** /*argv*/)
{
    enterExecutableFolder();

    // Without these folders the service log and both configuration files would be lost.
    std::error_code ignored;
    std::filesystem::create_directories("./Logs", ignored);
    std::filesystem::create_directories("./Config", ignored);

    std::ofstream serviceLog("./Logs/ServiceLog.txt", std::ios::out | std::ios::trunc);
    const ServiceLog::Attachment attached(serviceLog);

    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        serviceStatus = Service::ServiceStatus{};
        serviceStatus.waitHint = 250;
    }
    serviceStatusHandle = Service::registerServiceCtrlHandler(kServiceName, &serviceControlHandler);
    if (serviceStatusHandle == Service::kNoStatusHandle) {
        writeLine("Service control handle registration failed.");
        return;
    }
    writeLine("Service control handle registration succeeded.");

    if (!reportStatus(Service::kStartPending, 0, 0, 0)) {
        writeLine("Set service status to \"Start Pending\" failed.");
        return;
    }
    writeLine("Set service status to \"Start Pending\" succeeded.");

    std::unique_ptr<Platform::Event> stopEvent = createStopEvent();
    if (!stopEvent) {
        reportStatus(Service::kStopped, 0, static_cast<unsigned long>(errno), 1);
        writeLine("Service stop event for monitoring service stop commands creation failed.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        serviceStopEvent = std::move(stopEvent);
    }
    writeLine("Service stop event for monitoring service stop commands creation succeeded.");

    if (!reportStatus(Service::kRunning, Service::kAcceptStop, 0, 0)) {
        writeLine("Set service status to \"Start Running\" failed.");
    } else {
        writeLine("Set service status to \"Start Running\" succeeded.");

        const unsigned long exitCode = runServerReportingFailure(serviceLog, *serviceStopEvent);

        if (reportStatus(Service::kStopped, 0, exitCode, 3)) {
            writeLine("Set service status to \"Service Stopped\" succeeded.");
        } else {
            writeLine("Set service status to \"Service Stopped\" failed.");
        }
    }

    std::lock_guard<std::mutex> lock(serviceMutex);
    serviceStopEvent.reset();
}

void serviceControlHandler(unsigned long control)
{
    std::lock_guard<std::mutex> lock(serviceMutex);
    if (control != Service::kControlStop || serviceStatus.currentState != Service::kRunning) {
        return;
    }
    const Service::ServiceStatus running = serviceStatus;
    serviceStatus.currentState = Service::kStopPending;
    serviceStatus.controlsAccepted = 0;
    serviceStatus.win32ExitCode = 0;
    serviceStatus.checkPoint = 4;
    if (!Service::setServiceStatus(serviceStatusHandle, serviceStatus)) {
        // Still running as far as anyone was told, so a later stop control is heard again.
        serviceStatus = running;
        return;
    }
    if (serviceStopEvent) {
        serviceStopEvent->set();
    }
}

}  // namespace QuorvaneServer
