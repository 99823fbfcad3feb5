#include <cerrno>
#include <iostream>
#include <optional>
#include <string_view>

#include "model/ApiResult.h"
#include "platform/ServiceControlManager.h"
#include "server/ServiceMain.h"

namespace {

constexpr char kUsage[] =
    "Usage: QuorvaneServer [--help | --version]\n"
    "\n"
    "Runs the Modbus slave simulator until SIGTERM or SIGINT (under systemd, as a notify\n"
    "service). It works in the folder of its executable, whatever the current folder is:\n"
    "  Config/global.qvglb   web-server settings (address, HTTPS and HTTP ports, certificate and\n"
    "                        key); written with the defaults (0.0.0.0, 443, 80) when missing\n"
    "  Config/project.qvprj  the simulated network\n"
    "  Logs/                 ServiceLog.txt and CommunicationsLog.db\n"
    "  TLS/                  cert.pem and key.pem, the HTTPS certificate and key, unless the\n"
    "                        settings name others\n"
    "  WebApp/               static files served over HTTPS\n"
    "The REST API under /api/ asks for no login: keep the address 127.0.0.1 unless the network\n"
    "between its clients and the server is trusted.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// The exit code when the command line is answered without starting the service; none when the
// service is to run.
std::optional<int> answerCommandLine(int argc, char** argv)
{
    if (argc <= 1) {
        return std::nullopt;
    }
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (argc == 2 && argument == "--version") {
        const auto& v = Common::JSONObject::HTTPMessage::kServerVersion;
        std::cout << "QuorvaneServer " << v.major << '.' << v.minor << '.' << v.patch << '\n';
        return 0;
    }
    // Either option stands alone.
    const bool known = argument == "--help" || argument == "--version";
    std::cerr << "QuorvaneServer: unexpected argument \"" << (known ? argv[2] : argv[1]) << "\"\n" << kUsage;
    return 2;
}

}  // namespace

// The process is the service "QuorvaneServer". Non-zero when the service could not be dispatched
// or did not run to a clean stop; 2 for a command line it does not take.
int main(int argc, char** argv)
{
    namespace Service = Platform::Service;

    if (const auto answered = answerCommandLine(argc, argv)) {
        return *answered;
    }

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
