#include "server/ServerRun.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <system_error>

#include "commlog/CommunicationsLog.h"
#include "foundation/ServiceLog.h"
#include "platform/DescriptorLimit.h"
#include "platform/FreeMemory.h"
#include "platform/ProcessorShare.h"
#include "platform/TimerSlack.h"
#include "server/QuorvaneServer.h"

namespace QuorvaneServer {

namespace {

// How often the service thread looks whether other work crowds the processor it shares with the
// web-server thread.
constexpr std::chrono::seconds kRebalancePeriod{5};

void writeLine(const char* line)
{
    ServiceLog::write(line);
}

// The folders of the log and of the configuration files, made when missing; a folder that cannot
// be made shows up as the failure of whatever needs it.
void makeFolders(const Parameters& parameters)
{
    std::error_code ignored;
    std::filesystem::create_directories("./Logs", ignored);
    for (const std::filesystem::path& file : {parameters.globalConfigPath, parameters.projectConfigPath}) {
        if (file.has_parent_path())
            std::filesystem::create_directories(file.parent_path(), ignored);
    }
}

}  // namespace

void runServer(std::ostream& serviceLog, const Platform::Event& stopEvent)
{
    // Other threads report into the log as well while the server runs.
    const ServiceLog::Attachment attached(serviceLog);
    // Before any channel opens: each holds descriptors and allocates from a heap of its own.
    Platform::raiseDescriptorLimit();
    Platform::limitHeapArenas();
    Parameters parameters;
    parameters.logCallback = &CommunicationsLog::writeEntry;
    makeFolders(parameters);

    // Where no log file can be made, the log has told so in this line's place.
    if (CommunicationsLog::initialize())
        writeLine("Logging successfully initialized.");
    // The web-server thread joins this thread's processor; the channel threads run anywhere.
    Platform::ProcessorShare::open();
    struct ShareClose {
        ~ShareClose() { Platform::ProcessorShare::close(); }
    } shareClose;
    try {
        auto server = std::make_unique<QuorvaneServer>(std::move(parameters));
        writeLine("QuorvaneServer has been created.");

        server->start();
        writeLine("QuorvaneServer has been started.");

        // The loop looks for live-session updates every hundred microseconds while they stream.
        Platform::setTimerSlack(std::chrono::microseconds(1));
        const std::stop_token stopRequested = stopEvent.stopToken();
        auto nextRebalance = std::chrono::steady_clock::now() + kRebalancePeriod;
        while (stopEvent.wait(std::chrono::milliseconds(0)) != Platform::Event::WaitResult::signalled) {
            // The step reports the failures of its own parts; this is the last guard of the loop.
            try {
                server->step();
            } catch (const std::exception& e) {
                ServiceLog::report(std::string("step failed: ") + e.what());
            } catch (...) {
                ServiceLog::report("step failed: unknown exception");
            }
            // Idle, the loop sleeps until a task is pushed, the stop event is set or the next
            // heartbeat or reaping is due: it takes no processor time while nothing happens.
            server->waitForNextEvent(stopRequested);
            // The loop wakes every few seconds at least, for the heartbeat.
            if (std::chrono::steady_clock::now() >= nextRebalance) {
                Platform::ProcessorShare::rebalance();
                nextRebalance = std::chrono::steady_clock::now() + kRebalancePeriod;
            }
        }
        writeLine("Service stop event was triggered.");

        server->stop();
        writeLine("QuorvaneServer has been stopped.");
        // The channel threads log into the communications log: they go before it closes.
        server.reset();
    } catch (...) {
        CommunicationsLog::shutdown();
        throw;
    }
    CommunicationsLog::shutdown();
}

}  // namespace QuorvaneServer
