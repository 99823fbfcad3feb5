// The server run with the real web-server thread: a client reaches the REST API over HTTPS, a
// request changes the network, and the stop event ends the run with its service-log lines.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "model/NetworkItem.h"
#include "platform/Event.h"
#include "server/ServerRun.h"
#include "tests/modbus/channels/NetworkFixture.h"
#include "tests/server/WorkingFolderTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ChannelTestSupport;

// Returns what the command wrote to standard output. The exit status from pclose is dropped and a
// failed popen gives an empty string, so callers can judge a command by its text alone.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    std::array<char, 512> buffer{};
    // fgets stops at a line feed or after 511 characters, so a longer line arrives in pieces that
    // the appends join again.
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        output += buffer.data();
    ::pclose(pipe);
    return output;
}

class ServerSmokeTest : public WorkingFolderTest {
protected:
    ServerSmokeTest() : WorkingFolderTest("server-smoke") {}

    void SetUp() override
    {
        // Must come first: it changes into the test's empty folder, and the relative paths below
        // then land there.
        WorkingFolderTest::SetUp();
        fs::create_directories("TLS");
        fs::create_directories("Config");
        ASSERT_EQ(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -keyout TLS/key.pem -out TLS/cert.pem 2>/dev/null"),
                  0);
        httpsPort = freePort();
        httpPort = freePort();
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before a test starts the server. The certificate paths are relative to the same folder
        // openssl wrote to.
        std::ofstream("Config/global.qvglb")
            << R"({"children":{"webServerThread":{"self":{"ipAddress":"127.0.0.1","portHTTPS":)" << httpsPort
            << R"(,"portHTTP":)" << httpPort
            << R"(,"tlsCertPath":"./TLS/cert.pem","tlsKeyPath":"./TLS/key.pem"}}}})";
    }

    // The -k option accepts the self-signed certificate. Only the response body comes back, so a
    // refused connection reads as an empty string.
    std::string curl(const std::string& arguments, const std::string& path)
    {
        return run("curl -sk --max-time 10 " + arguments + " https://127.0.0.1:" + std::to_string(httpsPort) + path);
    }

    std::uint16_t httpsPort = 0;
    std::uint16_t httpPort = 0;
};

TEST_F(ServerSmokeTest, ServesTheApiOverHttpsUntilTheStopEvent)
{
    Platform::Event stopEvent;
    std::ostringstream serviceLog;
    std::thread service([&] { QuorvaneServer::runServer(serviceLog, stopEvent); });

    // A failed ASSERT would return while the thread is still joinable, and destroying it then ends
    // the process; the checks up to join() are therefore EXPECTs.
    EXPECT_TRUE(eventually([&] { return curl("", "/api/version") == R"({"major":1,"minor":0,"patch":1})"; }, 30s));

    // A device posted over REST serves Modbus TCP, and the project file keeps it.
    const std::uint16_t modbusPort = freePort();
    boost::json::object body;
    body["networkItemList"] = boost::json::array{boost::json::value_from(tcpDeviceItem("Pump", tcpChannel(modbusPort)))};
    std::ofstream("post.json") << boost::json::serialize(body);
    EXPECT_EQ(curl("-X POST --data-binary @post.json", "/api/network"), R"({"code":0,"message":"OK"})");
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", modbusPort);
    // Retried because the device's listener may come up after the POST has been answered.
    EXPECT_TRUE(eventually([&] { return modbus_connect(ctx) == 0; }, 10s));
    // Both register calls return the number of registers handled, so 1 means success and -1 an
    // error.
    EXPECT_EQ(modbus_write_register(ctx, 4, 77), 1);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(ctx, 4, 1, &value), 1);
    EXPECT_EQ(value, 77);
    modbus_close(ctx);
    modbus_free(ctx);
    const auto network = boost::json::parse(curl("", "/api/network"));
    EXPECT_EQ(network.at("list").as_array().size(), 1u);
    // Read while the server still runs, so the device must have been saved before shutdown.
    std::ifstream project("Config/project.qvprj");
    std::stringstream projectText;
    projectText << project.rdbuf();
    EXPECT_NE(projectText.str().find("\"Pump\""), std::string::npos);

    stopEvent.set();
    service.join();
    // The stream has no lock; it is read only after join() has ended the writing thread.
    EXPECT_EQ(serviceLog.str(),
              "Logging successfully initialized.\n"
              "QuorvaneServer has been created.\n"
              "QuorvaneServer has been started.\n"
              "Service stop event was triggered.\n"
              "QuorvaneServer has been stopped.\n");
    // The listener is gone with the run.
    EXPECT_EQ(curl("", "/api/version"), "");
}

}  // namespace
