// The server's main loop: its task verbs, configuration sessions and their message numbers,
// heartbeats and keep-alives, restart, the replacement of the whole project, and failures that the
// loop reports and survives.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <stop_token>
#include <thread>

#include "model/ProjectTree.h"
#include "server/ConfigSession.h"
#include "tests/server/ServerFixture.h"

namespace {

using namespace ServerTestSupport;
using namespace ChannelTestSupport;
using namespace std::chrono_literals;
using Thread::Task::Parameter;
namespace RI = Common::ReceiveItem;
namespace json = boost::json;

constexpr Common::ConnectionId kClient = 17;

// Reads one holding register of a Modbus TCP channel; -1 when the channel does not answer.
int readRegister(std::uint16_t port, int address)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 2, 0);
    int result = -1;
    std::uint16_t value = 0;
    if (modbus_connect(ctx) == 0 && modbus_read_registers(ctx, address, 1, &value) == 1)
        result = value;
    modbus_close(ctx);
    modbus_free(ctx);
    return result;
}

bool answers(std::uint16_t port)
{
    return eventually([&] { return readRegister(port, 1) >= 0; }, 10s);
}

std::vector<int> sequences(const std::vector<json::value>& messages)
{
    std::vector<int> numbers;
    for (const json::value& m : messages)
        numbers.push_back(m.at("messageSequence").to_number<int>());
    return numbers;
}

RequestPtr putProject(std::unique_ptr<Mbus::Slave::Thread::ConfigList> records)
{
    return std::make_unique<RI::PutQuorvaneServerConfigProject>(kClient, std::move(records));
}

TEST(ConfigSession, NumbersRunFromZeroTo32766AndStartAgain)
{
    QuorvaneServer::ConfigSession session(5);
    for (int i = 0; i < 32767; ++i)
        ASSERT_EQ(session.nextMessageSequence(), i);
    EXPECT_EQ(session.nextMessageSequence(), 0);
    EXPECT_EQ(session.nextMessageSequence(), 1);
}

TEST(Stopwatch, CountsFromItsResetPoint)
{
    QuorvaneServer::Stopwatch stopwatch;
    EXPECT_LT(stopwatch.elapsedSeconds(), 5.0);
    stopwatch.reset(std::chrono::steady_clock::now() - 6s);
    EXPECT_GT(stopwatch.elapsedSeconds(), 5.0);
    EXPECT_LT(stopwatch.elapsedSeconds(), 60.0);
}

class ServerLoopTest : public ServerTest {};

TEST_F(ServerLoopTest, NotificationsAndHeartbeatsShareEachSessionsNumbers)
{
    startWith({});
    openConfigSession(1);
    server->notifyConfigSessions(4, {});
    std::vector<FakeWeb::Sent> sent = FakeWeb::takeSent();
    openConfigSession(2);
    server->notifyConfigSessions(6, {"3"});
    server->sendHeartbeat();
    for (FakeWeb::Sent& s : FakeWeb::takeSent())
        sent.push_back(std::move(s));

    EXPECT_EQ(sequences(messagesTo(sent, 1)), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sequences(messagesTo(sent, 2)), (std::vector<int>{0, 1}));
    EXPECT_EQ(json::serialize(messagesTo(sent, 2)[0]),
              R"({"messageSequence":0,"type":0,"endpointOperationID":6,"endpointParameters":["3"]})");
    EXPECT_EQ(json::serialize(messagesTo(sent, 2)[1]), R"({"messageSequence":1,"type":1})");
}

TEST_F(ServerLoopTest, ChannelStatusChangesAreAnnouncedToEverySession)
{
    startWith({});
    openConfigSession(1);
    openConfigSession(2);
    post(Task(TaskVerb::channelStatusChanged, {Parameter(12)}));
    drain();
    const auto sent = FakeWeb::takeSent();
    for (Common::ConnectionId session : {1, 2}) {
        const auto messages = messagesTo(sent, session);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].at("endpointOperationID").to_number<int>(), 6);
        EXPECT_EQ(json::value_to<std::vector<std::string>>(messages[0].at("endpointParameters")),
                  std::vector<std::string>{"12"});
    }
}

TEST_F(ServerLoopTest, ClosingASessionEndsItsMessages)
{
    startWith({});
    openConfigSession(1);
    openConfigSession(2);
    post(Task(TaskVerb::closeConfigSession, {Parameter(std::uint64_t{1})}));
    drain();
    ASSERT_EQ(server->getConfigSessions().size(), 1u);
    EXPECT_EQ(server->getConfigSessions().front().connectionID, 2u);
    server->sendHeartbeat();
    const auto sent = FakeWeb::takeSent();
    EXPECT_TRUE(messagesTo(sent, 1).empty());
    EXPECT_EQ(messagesTo(sent, 2).size(), 1u);
}

TEST_F(ServerLoopTest, HeartbeatsAndKeepAlivesGoOutOnlyAfterFiveSeconds)
{
    const std::uint16_t port = freePort();
    startWith({deviceThread(device("Pump"), tcpChannel(port))});
    openConfigSession(1);
    carryOut(withId<RI::GetRegisterListSession>(700, 1));

    server->getStopwatch().reset(std::chrono::steady_clock::now() - 1s);
    server->step();
    drain();
    EXPECT_TRUE(FakeWeb::takeSent().empty());

    server->getStopwatch().reset(std::chrono::steady_clock::now() - 6s);
    server->step();
    drain();
    const auto sent = FakeWeb::takeSent();
    const auto heartbeats = messagesTo(sent, 1);
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0].at("type").to_number<int>(), 1);
    // The device's keep-alive reaches its live session.
    EXPECT_FALSE(messagesTo(sent, 700).empty());
    // The pace starts again.
    EXPECT_LT(server->getStopwatch().elapsedSeconds(), 5.0);
    server->step();
    EXPECT_TRUE(FakeWeb::takeSent().empty());
}

// One wait of the loop, as its run does it; false when the wait did not end within a minute (it
// is stopped then).
bool waitEnds(QuorvaneServer::QuorvaneServer& server)
{
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { server.waitForNextEvent(stop.get_token()); });
    const bool ended = waiting.wait_for(60s) == std::future_status::ready;
    stop.request_stop();
    waiting.wait();
    return ended;
}

TEST_F(ServerLoopTest, WritesStreamingToALiveSessionReachItInOrderWhetherOrNotTheyWakeTheLoop)
{
    // While updates stream, the channel thread leaves the loop unwoken and the loop's wait must
    // end by itself; after a pause, the next write must wake it again. A master writes a run of
    // values while the loop only waits and steps, as its run does; then it writes once more.
    const std::uint16_t port = freePort();
    startWith({deviceThread(device("Pump"), tcpChannel(port))});
    ASSERT_TRUE(answers(port));
    const std::vector<json::value> snapshot = messagesTo(carryOut(withId<RI::GetRegisterListSession>(700, 1)), 700);
    ASSERT_FALSE(snapshot.empty());
    // No heartbeat, and the reaping armed by the request gone: nothing but a task ends a wait
    // unless the loop promised to look again.
    server->getStopwatch().reset(std::chrono::steady_clock::now() + 1h);
    std::stop_source never;
    ASSERT_TRUE(eventually([&] {
        server->waitForNextEvent(never.get_token());
        server->step();
        return server->nextDeadline() > std::chrono::steady_clock::now() + 1min;
    }, 60s));
    ASSERT_TRUE(FakeWeb::takeSent().empty());
    int expectedSequence = snapshot.back().at("messageSequence").to_number<int>() + 1;

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 10, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    // Both bytes alike, so that the device's byte order leaves each value as it is.
    const auto written = [](int value) { return value * 0x0101; };
    // With a short pause between writes, so that they find the loop asleep in its wait.
    const auto writeRun = [&](int first, int last) {
        for (int value = first; value <= last; ++value) {
            if (modbus_write_register(ctx, 5, static_cast<std::uint16_t>(written(value))) != 1)
                return false;
            std::this_thread::sleep_for(300us);
        }
        return true;
    };
    // Takes the loop through waits and steps until `count` more updates have come, and checks
    // their numbers and values.
    int next = 1;
    const auto receive = [&](int count) {
        for (const int last = next + count; next < last;) {
            ASSERT_TRUE(waitEnds(*server)) << "the update of write " << next << " was left waiting";
            server->step();
            for (const json::value& update : messagesTo(FakeWeb::takeSent(), 700)) {
                EXPECT_EQ(update.at("messageSequence").to_number<int>(), expectedSequence++);
                EXPECT_EQ(json::serialize(update.at("registerList").at("values")),
                          "[" + std::to_string(written(next)) + "]");
                ++next;
            }
        }
    };

    auto writer = std::async(std::launch::async, writeRun, 1, 200);
    receive(200);
    ASSERT_TRUE(writer.get());
    std::this_thread::sleep_for(50ms);  // longer than the loop goes on looking by itself
    ASSERT_TRUE(writeRun(201, 201));
    receive(1);
    modbus_close(ctx);
    modbus_free(ctx);
}

TEST_F(ServerLoopTest, TheIdleLoopSleepsUntilATaskTheStopOrItsNextHeartbeat)
{
    startWith({});
    openConfigSession(1);
    FakeWeb::takeSent();
    using Clock = std::chrono::steady_clock;
    // The request armed the reaping, which finds nothing once it runs.
    std::stop_source never;
    server->getStopwatch().reset(Clock::now() + 1h);
    EXPECT_TRUE(eventually([&] {
        server->waitForNextEvent(never.get_token());
        server->step();
        return server->nextDeadline() > Clock::now() + 1min;
    }, 60s));

    // The only deadline of an idle loop is the next heartbeat, 5 s after the last.
    const auto reset = Clock::now();
    server->getStopwatch().reset(reset);
    EXPECT_GE(server->nextDeadline(), reset + 5s);
    EXPECT_LT(server->nextDeadline(), reset + 6s);

    // With the heartbeat an hour away, only a push or the stop ends the wait.
    server->getStopwatch().reset(Clock::now() + 1h);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { server->waitForNextEvent(stop.get_token()); });
    post(Task(TaskVerb::channelStatusChanged, {Parameter(12)}));
    ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
    server->step();
    EXPECT_EQ(messagesTo(FakeWeb::takeSent(), 1).size(), 1u);
    // A task that does not come from a request leaves nothing to reap.
    EXPECT_GT(server->nextDeadline(), Clock::now() + 1min);

    waiting = std::async(std::launch::async, [&] { server->waitForNextEvent(stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);

    // A loop that only steps and waits sends the heartbeat once it is due, and then waits for the
    // next one 5 s later.
    server->getStopwatch().reset(Clock::now() - 4900ms);
    std::vector<FakeWeb::Sent> sent;
    EXPECT_TRUE(eventually([&] {
        server->waitForNextEvent(never.get_token());
        server->step();
        for (FakeWeb::Sent& s : FakeWeb::takeSent())
            sent.push_back(std::move(s));
        return !sent.empty();
    }, 60s));
    const auto heartbeats = messagesTo(sent, 1);
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0].at("type").to_number<int>(), 1);
    EXPECT_GT(server->nextDeadline(), Clock::now() + 4s);
}

TEST_F(ServerLoopTest, RestartRebuildsFromTheFilesAndKeepsTheSessions)
{
    const std::uint16_t port = freePort();
    startWith({deviceThread(device("Pump"), tcpChannel(port))});
    openConfigSession(1);
    carryOut(withId<RI::GetRegisterListSession>(700, 1));
    const QuorvaneServer::TaskQueue* oldQueue = server->getTaskQueue();
    const auto* oldList = server->getThreadList();
    ASSERT_TRUE(answers(port));
    const int builtBefore = FakeWeb::constructedCount();

    // What the restart reads: other settings and another project.
    auto settings = QuorvaneServer::Configurator::defaultWebServerSettings();
    settings.portHTTPS = 8443;
    QuorvaneServer::Configurator files(parameters.globalConfigPath, projectPath());
    files.writeWebServerSettings(settings);
    const std::uint16_t newPort = freePort();
    files.saveNetworkConfig({deviceThread(device("Meter"), tcpChannel(newPort)),
                             deviceThread(device("Valve"), tcpChannel(freePort()))});

    post(Task(TaskVerb::restart));
    // An update of the old network, queued behind the restart, is dropped with the old queue.
    post(Task(TaskVerb::sendSessionUpdate, {Parameter(1), Parameter(std::uint64_t{700})}));
    server->step();

    EXPECT_TRUE(server->isInitialized());
    EXPECT_EQ(FakeWeb::constructedCount(), builtBefore + 1);
    EXPECT_TRUE(eventually([] { return FakeWeb::runningCount() == 1; }));
    EXPECT_EQ(FakeWeb::lastSettings(), settings);
    EXPECT_NE(server->getTaskQueue(), oldQueue);
    EXPECT_NE(server->getThreadList(), oldList);
    EXPECT_TRUE(server->getTaskQueue()->empty());
    ASSERT_EQ(server->getThreadList()->getThreads().size(), 2u);
    EXPECT_EQ(json::parse(server->getThreadList()->getNetworkItem(1)).at("name"), "Meter");
    EXPECT_TRUE(answers(newPort));
    ASSERT_EQ(server->getConfigSessions().size(), 1u);

    // The sessions hear of the new network's changes.
    FakeWeb::takeSent();
    server->notifyConfigSessions(4, {});
    EXPECT_EQ(sequences(messagesTo(FakeWeb::takeSent(), 1)), std::vector<int>{0});
}

TEST_F(ServerLoopTest, FailingTasksAreReportedAndTheLoopGoesOn)
{
    startWith({deviceThread(device("Pump"), tcpChannel(freePort()))});
    openConfigSession(1);
    ::testing::internal::CaptureStderr();
    post(Task(TaskVerb::closeConfigSession, {Parameter(std::uint64_t{99})}));
    post(Task(TaskVerb::closeConfigSession));
    post(Task(TaskVerb::closeConfigSession, {Parameter(1)}));
    post(Task(TaskVerb::sendSessionUpdate, {Parameter(1)}));
    post(Task(TaskVerb::closeListSession, {Parameter(std::uint64_t{5})}));
    post(Task(static_cast<TaskVerb>(77)));
    // Updates for a device or a session that has gone are dropped without a word: a project
    // replacement leaves many behind.
    post(Task(TaskVerb::sendSessionUpdate, {Parameter(42), Parameter(std::uint64_t{5})}));
    post(Task(TaskVerb::sendSessionUpdate, {Parameter(1), Parameter(std::uint64_t{5})}));
    drain();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    // One line for each failed task, with what failed and why.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5) << errors;
    EXPECT_NE(errors.find("closeConfigSession failed: " + sdkMessages[55]), std::string::npos) << errors;
    EXPECT_NE(errors.find("sendSessionUpdate failed: " + sdkMessages[16]), std::string::npos) << errors;
    EXPECT_NE(errors.find("closeListSession failed: " + sdkMessages[30]), std::string::npos) << errors;
    EXPECT_EQ(server->getConfigSessions().size(), 1u);

    const auto replies = httpReplies(carryOut(std::make_unique<RI::GetVersion>(kClient)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].httpStatus, 200);
}

TEST_F(ServerLoopTest, AFailureMetAgainAndAgainIsReportedOnceASecondWithItsCount)
{
    startWith({});
    constexpr int kFailures = 50;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kFailures; ++i)
        post(Task(TaskVerb::closeListSession, {Parameter(std::uint64_t{5})}));
    drain();
    // The repeats held back are told once their second is over, also without a further failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    server->step();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    const std::string line = "QuorvaneServer: task closeListSession failed: " + sdkMessages[30];
    std::istringstream lines(errors);
    int told = 0;
    int reports = 0;
    for (std::string text; std::getline(lines, text);) {
        ASSERT_EQ(text.rfind(line, 0), 0u) << text;
        ++reports;
        const std::string rest = text.substr(line.size());
        told += rest.empty() ? 1 : std::stoi(rest.substr(std::string(" (repeated ").size()));
    }
    EXPECT_EQ(told, kFailures) << errors;
    // However slow the machine, far fewer lines than failures.
    EXPECT_LT(reports, 10) << errors;
}

TEST_F(ServerLoopTest, AFailedSaveIsAnswered400WithCode13AndReported)
{
    startWith({});
    // A folder where the project file belongs: every save fails, whoever runs the test.
    fs::remove(projectPath());
    fs::create_directories(projectPath() / "in-the-way");

    ::testing::internal::CaptureStderr();
    const auto sent = carryOut(std::make_unique<RI::PostNetworkItems>(
        kClient, std::make_unique<HM::NetworkItemList>(listOf({tcpDeviceItem("Pump", tcpChannel(freePort()))}))));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const auto replies = httpReplies(sent);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].httpStatus, 400);
    EXPECT_EQ(replies[0].body, R"({"code":13,"message":"Server side error has occurred."})");
    EXPECT_NE(errors.find("request of kind 4 failed"), std::string::npos) << errors;

    EXPECT_EQ(httpReplies(carryOut(std::make_unique<RI::GetVersion>(kClient))).size(), 1u);
}

TEST_F(ServerLoopTest, AnEmptyProjectPutLeavesAnEmptyNetworkSaved)
{
    startWith({deviceThread(device("Pump"), tcpChannel(freePort()))});
    openConfigSession(1);
    fs::remove(projectPath());
    const auto sent = carryOut(putProject(nullptr));

    const auto replies = httpReplies(sent);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(resultCode(replies[0]), 0);
    EXPECT_TRUE(server->getThreadList()->getThreads().empty());
    EXPECT_EQ(QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig(),
              Mbus::Slave::Thread::ConfigList{});
    // Announced before anything else.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().kind, FakeWeb::Sent::Kind::websocket);
    const auto messages = messagesTo(sent, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("endpointOperationID").to_number<int>(), 19);
}

TEST_F(ServerLoopTest, AProjectPutReplacesTheNetworkAndNumbersItAnew)
{
    const std::uint16_t oldPort = freePort();
    startWith({deviceThread(device("A"), tcpChannel(freePort())), deviceThread(device("B"), tcpChannel(oldPort))});
    ASSERT_TRUE(answers(oldPort));

    const std::uint16_t newPort = freePort();
    auto records = std::make_unique<Mbus::Slave::Thread::ConfigList>(
        Mbus::Slave::Thread::ConfigList{deviceThread(device("C"), tcpChannel(newPort))});
    const auto replies = httpReplies(carryOut(putProject(std::move(records))));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(resultCode(replies[0]), 0);
    EXPECT_EQ(json::parse(server->getThreadList()->getNetworkItem(1)).at("name"), "C");
    EXPECT_TRUE(answers(newPort));
    EXPECT_EQ(readRegister(oldPort, 1), -1);
    ASSERT_EQ(QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig().size(), 1u);
}

TEST_F(ServerLoopTest, AProjectWhoseRecordsCannotAllBeBuiltLeavesTheNetworkRunning)
{
    const std::uint16_t port = freePort();
    startWith({deviceThread(device("Pump"), tcpChannel(port))});
    ASSERT_TRUE(answers(port));
    auto* list = server->getThreadList();

    auto overlapping = device("Twin", DeviceProtocol::modbusRTU, 6);
    overlapping.mapping.blocks = {{1, 100, Mbus::Slave::Device::RegisterType::holdingRegister, 0},
                                  {50, 100, Mbus::Slave::Device::RegisterType::holdingRegister, 0}};
    const std::uint16_t newPort = freePort();
    const auto gatewayWith = [&](Mbus::Slave::Device::Config second) {
        return gatewayThread("Gate", tcpChannel(newPort), {device("Unit", DeviceProtocol::modbusRTU, 5), std::move(second)});
    };
    const struct {
        const char* name;
        Mbus::Slave::Thread::ConfigList records;
    } cases[] = {
        {"a whole thread behind a gateway",
         {deviceThread(device("C"), tcpChannel(newPort)), deviceThread(device("D"), behind(1))}},
        {"a gateway's devices at one slave address", {gatewayWith(device("Twin", DeviceProtocol::modbusRTU, 5))}},
        {"a gateway's device of overlapping blocks", {gatewayWith(overlapping)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const auto replies =
            httpReplies(carryOut(putProject(std::make_unique<Mbus::Slave::Thread::ConfigList>(c.records))));
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].httpStatus, 400);
        EXPECT_EQ(resultCode(replies[0]), 13);
        EXPECT_NE(errors.find("project replacement refused: 1 of "), std::string::npos) << errors;

        EXPECT_EQ(server->getThreadList(), list);
        ASSERT_EQ(list->getThreads().size(), 1u);
        EXPECT_TRUE(server->getThreadList()->getThreads().front().isRunning());
        EXPECT_GE(readRegister(port, 1), 0);
        EXPECT_EQ(readRegister(newPort, 1), -1);
        const auto kept = QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(std::get<Mbus::Slave::Device::Config>(kept[0].item).name, "Pump");
    }
}

}  // namespace
