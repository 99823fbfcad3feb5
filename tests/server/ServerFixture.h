#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/Configurator.h"
#include "server/QuorvaneServer.h"
#include "tests/modbus/channels/NetworkFixture.h"
#include "tests/server/FakeWebServer.h"

// A server built on a folder of its own, with the stand-in web-server thread: requests are handed
// to it as the router would hand them, and what it sends is read back from the stand-in.
namespace ServerTestSupport {

namespace fs = std::filesystem;
using RequestPtr = std::unique_ptr<Common::ReceiveItem::ReceiveItem>;
using QuorvaneServer::Thread::Task;
using QuorvaneServer::Thread::TaskVerb;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeWeb::reset();
        root = fs::current_path() / ("server-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        fs::create_directories(root);
        parameters.globalConfigPath = root / "Config" / "global.qvglb";
        parameters.projectConfigPath = root / "Config" / "project.qvprj";
        parameters.webAppPath = (root / "WebApp").string();
    }

    void TearDown() override
    {
        server.reset();
        FakeWeb::reset();
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    // Saves the records as the project and starts a server on them.
    void startWith(const Mbus::Slave::Thread::ConfigList& records)
    {
        QuorvaneServer::Configurator(parameters.globalConfigPath, parameters.projectConfigPath).saveNetworkConfig(records);
        server = std::make_unique<QuorvaneServer::QuorvaneServer>(parameters);
        server->start();
    }

    // Steps until the task queue is empty (a bounded number of steps).
    void drain()
    {
        for (int i = 0; i < 10000 && !server->getTaskQueue()->empty(); ++i)
            server->step();
    }

    void post(Task task) { server->getTaskQueue()->push(std::move(task)); }

    // Hands the request to the server as the router does (the object, then a task), lets the
    // server carry it out, and returns what the server sent meanwhile.
    std::vector<FakeWeb::Sent> carryOut(RequestPtr request)
    {
        FakeWeb::inject(std::move(request));
        post(Task(TaskVerb::processReceivedItem));
        drain();
        return FakeWeb::takeSent();
    }

    void openConfigSession(Common::ConnectionId connection)
    {
        EXPECT_TRUE(carryOut(std::make_unique<Common::ReceiveItem::GetConfigSession>(connection)).empty());
    }

    fs::path projectPath() const { return parameters.projectConfigPath; }

    fs::path root;
    QuorvaneServer::Parameters parameters;
    std::unique_ptr<QuorvaneServer::QuorvaneServer> server;
};

// The HTTP replies among what was sent.
inline std::vector<FakeWeb::Sent> httpReplies(const std::vector<FakeWeb::Sent>& sent)
{
    std::vector<FakeWeb::Sent> replies;
    for (const FakeWeb::Sent& s : sent) {
        if (s.kind == FakeWeb::Sent::Kind::http)
            replies.push_back(s);
    }
    return replies;
}

// The WebSocket texts sent to one connection, parsed.
inline std::vector<boost::json::value> messagesTo(const std::vector<FakeWeb::Sent>& sent, Common::ConnectionId connection)
{
    std::vector<boost::json::value> messages;
    for (const FakeWeb::Sent& s : sent) {
        if (s.kind == FakeWeb::Sent::Kind::websocket && s.connection == connection)
            messages.push_back(boost::json::parse(s.body));
    }
    return messages;
}

inline bool closed(const std::vector<FakeWeb::Sent>& sent, Common::ConnectionId connection)
{
    for (const FakeWeb::Sent& s : sent) {
        if (s.kind == FakeWeb::Sent::Kind::close && s.connection == connection)
            return true;
    }
    return false;
}

inline int resultCode(const FakeWeb::Sent& reply)
{
    return boost::json::parse(reply.body).at("code").to_number<int>();
}

// A request whose path names `id`, with the identifier among its parameters as the router gives it.
template <class Request, class... Args>
RequestPtr withId(Common::ConnectionId connection, int id, Args&&... args)
{
    auto request = std::make_unique<Request>(connection, id, std::forward<Args>(args)...);
    request->endpointParameters.push_back(std::to_string(id));
    return request;
}

}  // namespace ServerTestSupport
