// The server run as the service calls it: its service-log lines, the folders it makes, and a main
// loop that leaves the processor alone while nothing happens.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/Event.h"
#include "server/ServerRun.h"
#include "tests/modbus/channels/NetworkFixture.h"
#include "tests/server/FakeWebServer.h"
#include "tests/server/WorkingFolderTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class ServerRunTest : public WorkingFolderTest {
protected:
    ServerRunTest() : WorkingFolderTest("server-run") {}
};

// The communications log is set up once per process, so one test runs the server.
TEST_F(ServerRunTest, RunsIdleWithoutBusyingAProcessorAndLogsEachStep)
{
    Platform::Event stopEvent;
    std::ostringstream serviceLog;
    std::thread service([&] { QuorvaneServer::runServer(serviceLog, stopEvent); });

    // Up: the web-server thread runs and the default files have been written.
    ASSERT_TRUE(ChannelTestSupport::eventually([] { return FakeWeb::runningCount() == 1; }, 30s));
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    stopEvent.set();
    service.join();
    std::cout << "idle CPU: " << 100.0 * cpu / wall << " % of one core\n";

    // A loop that spun would take a whole core; idle, it takes a few percent at most even under
    // the sanitizers.
    EXPECT_LT(cpu / wall, 0.5) << "CPU " << cpu << " s in " << wall << " s";
    EXPECT_EQ(serviceLog.str(),
              "Logging successfully initialized.\n"
              "QuorvaneServer has been created.\n"
              "QuorvaneServer has been started.\n"
              "Service stop event was triggered.\n"
              "QuorvaneServer has been stopped.\n");
    EXPECT_EQ(FakeWeb::runningCount(), 0);
    EXPECT_TRUE(fs::exists("Logs/CommunicationsLog.db"));
    EXPECT_TRUE(fs::exists("Config/global.qvglb"));
    EXPECT_TRUE(fs::exists("Config/project.qvprj"));
}

}  // namespace
