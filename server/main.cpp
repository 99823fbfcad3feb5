#include <cerrno>

#include "platform/ServiceControlManager.h"
#include "server/ServiceMain.h"

// The process is the service "QuorvaneServer"; its arguments are ignored. Non-zero when the
// service could not be dispatched or did not run to a clean stop.
int main(int /*argc*/, char** /*argv*/)
{
    namespace Service = Platform::Service;

    const Service::ServiceTableEntry serviceTable[] = {
        {QuorvaneServer::kServiceName, &QuorvaneServer::serviceMain},
        {nullptr, nullptr},
    };
    if (!Service::startServiceCtrlDispatcher(serviceTable)) {
        return errno != 0 ? errno : 1;
    }

    // A service that ran ends on a report of stopped without an error code; one that never came
    // to run has none, or one with the reason.
    const auto reports = Service::reportedStatuses();
    if (reports.empty() || reports.back().currentState != Service::kStopped || reports.back().win32ExitCode != 0) {
        return 1;
    }
    return 0;
}
