/*
 * Sends hand-built requests through Router::dispatch on a FakeConnection and checks where each one
 * ends: in an immediate reply, an upgrade, a static file, or a request object held by the router
 * together with a processReceivedItem task on the server queue. A Case describes one request and
 * its expected end, and run() carries it out and selects the checks by Outcome. The tests take the
 * place of the consuming threads by popping the queues themselves. The queue checks therefore
 * consume what they look at, and suit one request at a time.
 */
#include "web/Router.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "model/ApiResult.h"
#include "model/JsonParser.h"
#include "model/ProjectTree.h"
#include "tests/model/ProjectFixture.h"
#include "tests/web/FakeConnection.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace RI = Common::ReceiveItem;
namespace HTTP = Common::JSONObject::HTTPMessage;
using Mongoose::HttpMessage;
using Mongoose::WebServer::Router;
using Mongoose::WebServer::ThreadTaskVerb;
using qvtest::FakeConnection;
using qvtest::Reply;
using qvtest::takeReply;
using ServerVerb = QuorvaneServer::Thread::TaskVerb;

// Beyond 32 bits, so that a narrowing anywhere on the way shows.
constexpr Common::ConnectionId kConnection = 0x1'0000'0007ull;

// These bodies are built from one another, so their order matters: strings at namespace scope are
// initialized from top to bottom, and a part moved below its user would still be empty when it is
// read.
const std::string kByteOrder = R"({"bitOrder":0,"byteOrder":1,"wordOrder":0,"doubleWordOrder":1})";
const std::string kSerial = R"({"type":2,"commPort":"COM3","baudRate":9600,"dataBits":8,"stopBits":1,"parity":0})";
const std::string kNetworkItem = R"({"name":"d","type":0,"channel":)" + kSerial + R"(,"protocol":0,"integerByteOrder":)" +
                                 kByteOrder + R"(,"floatByteOrder":)" + kByteOrder +
                                 R"(,"registerAddressOffset":1,"slaveAddress":7})";
// Wraps the single item. The route table also sends each of the two forms to the endpoint that
// expects the other, and both must be refused.
const std::string kNetworkItemList = R"({"networkItemList":[)" + kNetworkItem + "]}";
const std::string kBlockList =
    R"({"prefixHolding":4,"prefixAnalogInput":3,"prefixDiscreteInput":1,"prefixCoil":0,)"
    R"("modbusBlockList":[{"startAddress":1,"numberOfRegisters":10,"registerType":3,"overlap":0}]})";
// The two values are the ends of the 16-bit range, so a signed or narrower register type would
// show.
const std::string kRegisterList = R"([{"startingAddress":400001,"registerType":3,"values":[0,65535]}])";
// Has no "id" in its entry, while the next body has one. POST takes this form and PUT the other,
// and the table checks that neither method accepts the wrong one.
const std::string kTagConfigList =
    R"({"tagConfigList":[{"name":"t","dataType":5,"startingAddress":400001,"initialValue":{"type":9,"value":1.5}}]})";
const std::string kTagConfigWithIDList =
    R"({"tagConfigWithIDList":[{"id":3,"name":"t","dataType":0,"startingAddress":1,)"
    R"("initialValue":{"type":0,"value":true}}]})";
const std::string kIdList = R"({"idList":[3,4]})";
const std::string kTagValueList = R"({"tagValueList":[{"value":{"type":3,"value":-2},"id":4}]})";

// A valid tag-value body that also carries an ignored key nested `depth` levels deep in all.
std::string nestedTagValueList(int depth)
{
    // The outer object counts as one level and the arrays supply the rest: depth 32 gives 31
    // opening and 31 closing brackets inside one object. `depth` must be at least 1, since a
    // negative count would turn into a huge string length.
    return R"({"tagValueList":[],"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Where a request may end. run() has one branch for each value, and a new value needs a branch
// there too.
enum class Outcome {
    answer,    // the router answers at once with (status, code)
    accept,    // one request object and one server task
    upgrade,   // a WebSocket session request that the library refused with 426
    statics,   // the static directory server answers with (status, body)
};

// One row of the route table. The initializers below are positional, so a new field belongs at the
// end, where `staticBody` and `query` already are; anywhere else it would shift the values of
// existing rows.
struct Case {
    std::string method;
    std::string uri;
    std::string body;
    Outcome outcome;
    int status = 0;  // answer and statics
    // Has two meanings, chosen by `outcome`, so that one column serves both result codes and
    // request kinds.
    int code = 0;    // answer: the API result code; accept: the request kind
    // Empty means more than "not checked": the request object must then not derive from RI::ID at
    // all.
    std::optional<int> id = std::nullopt;
    // The expected endpoint parameters, compared in full for accepted requests; an empty list
    // demands that there are none.
    std::vector<std::string> params = {};
    // Looks into the payload of an accepted request. It may throw, which run() turns into a test
    // failure.
    std::function<void(const RI::ReceiveItem&)> check = nullptr;
    std::string staticBody = {};
    std::string query = {};
};

// A request that the router answers itself, with an API result as the body and nothing queued.
Case answer(std::string method, std::string uri, std::string body, int status, int code)
{
    return Case{std::move(method), std::move(uri), std::move(body), Outcome::answer, status, code};
}

// A request that is queued for the service thread. `kind` goes into the `code` field, and the
// status stays 0 because no reply is expected yet.
Case accepted(std::string method, std::string uri, std::string body, int kind, std::optional<int> id = std::nullopt,
              std::vector<std::string> params = {}, std::function<void(const RI::ReceiveItem&)> check = nullptr)
{
    return Case{std::move(method), std::move(uri), std::move(body), Outcome::accept, 0, kind, id, std::move(params),
                std::move(check)};
}

// A request that falls through to the static files. The expected body is set by name because it
// comes after fields that such a row leaves at their defaults.
Case statics(std::string method, std::string uri, int status, std::string body)
{
    Case c{std::move(method), std::move(uri), "", Outcome::statics, status};
    c.staticBody = std::move(body);
    return c;
}

// Gives the request object as its concrete class. A wrong class throws instead of yielding null,
// so the check functions can use the result without testing it.
template <class T>
const T& as(const RI::ReceiveItem& item)
{
    const T* typed = dynamic_cast<const T*>(&item);
    if (!typed)
        throw std::runtime_error("request object of an unexpected class");
    return *typed;
}

std::string apiBody(int code)
{
    // The expected text comes from the same ApiResult table that the model offers, so these tests
    // pin which code the router picks, not the wording of its message.
    return json::serialize(json::value_from(HTTP::ApiResult::fromCode(code)));
}

// Gives each test a router of its own, with empty queues and a small web root on disk.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process number and the test name keep test processes that run side by side out of
        // each other's directories.
        webRoot = fs::temp_directory_path() /
                  ("qv_router_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was broken off may have left a directory of the same name, and stale files in
        // it could change a static reply.
        fs::remove_all(webRoot);
        // The upper-case "API" directory shows that routes are case sensitive: "/API/network" must
        // reach this file and not the "/api/network" endpoint.
        fs::create_directories(webRoot / "API");
        write(webRoot / "index.html", "home");
        write(webRoot / "API" / "network", "upper");
        // The router gets bare pointers to the two queues, so they must outlive it.
        router = std::make_unique<Router>(webRoot.string(), &serverQueue, &webThreadQueue);
    }

    void TearDown() override
    {
        // The router goes first, so that it is no longer there when its web root is deleted.
        router.reset();
        fs::remove_all(webRoot);
    }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // Builds a request without headers. Since "Sec-WebSocket-Key" is missing, a session route
    // reached with it ends in the fake's 426.
    static HttpMessage request(const std::string& method, const std::string& uri, const std::string& body = "",
                               const std::string& query = "")
    {
        HttpMessage hm;
        hm.method = method;
        hm.uri = uri;
        hm.query = query;
        hm.body = body;
        return hm;
    }

    // A complete upgrade request. The key header is written in lower case, so it is found only if
    // the lookup ignores letter case.
    static HttpMessage upgradeRequest(const std::string& uri)
    {
        HttpMessage hm = request("GET", uri);
        hm.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
        return hm;
    }

    // The one reply on the connection, which must carry the API result `code` and nothing more.
    static void expectApiReply(FakeConnection& c, int status, int code, const std::string& what)
    {
        // takeReply removes the reply it has read, so whatever is still in `sent` at the end was
        // sent in addition.
        const auto reply = takeReply(c.sent);
        // This leaves only the helper, not the calling test, which goes on with its next check.
        ASSERT_TRUE(reply) << what << ": no complete reply in «" << c.sent << "»";
        EXPECT_EQ(reply->status, status) << what;
        EXPECT_EQ(reply->body, apiBody(code)) << what;
        // Status line, Content-Length and the body: nothing else, Content-Type included.
        ASSERT_EQ(reply->headers.size(), 1u) << what;
        EXPECT_EQ(reply->headers[0].name, "Content-Length") << what;
        EXPECT_EQ(c.sent, "") << what << ": more than one reply";
    }

    // The other side of an immediate answer: a request that was refused or served must not reach
    // the service thread as well, or the client could be answered twice.
    void expectNothingQueued(const std::string& what)
    {
        EXPECT_EQ(router->popReceivedItem(), nullptr) << what;
        EXPECT_TRUE(serverQueue.empty()) << what;
        EXPECT_TRUE(webThreadQueue.empty()) << what;
    }

    // Exactly one request object and one processReceivedItem task; returns the object.
    std::unique_ptr<RI::ReceiveItem> expectAccepted(const std::string& what)
    {
        // Returns null after noting the failure, so callers must test the result. ASSERT_ macros
        // cannot be used here because they need a function that returns void.
        auto item = router->popReceivedItem();
        EXPECT_NE(item, nullptr) << what;
        EXPECT_EQ(router->popReceivedItem(), nullptr) << what << ": more than one request object";
        EXPECT_EQ(serverQueue.size(), 1u) << what;
        // Popping the task also leaves the queue empty for the next request, which the loops over
        // several rows rely on.
        if (auto task = serverQueue.tryPop()) {
            EXPECT_EQ(task->verb, ServerVerb::processReceivedItem) << what;
            EXPECT_TRUE(task->parameters.empty()) << what;
        }
        EXPECT_TRUE(webThreadQueue.empty()) << what;
        return item;
    }

    // Carries out one row from start to end. A failed ASSERT_ ends only this call, so the
    // remaining rows of the table still run.
    void run(const Case& row)
    {
        // Names the row in every message. The body is cut to 60 bytes because one row sends 100000
        // of them.
        const std::string what = row.method + " " + row.uri + (row.query.empty() ? "" : "?" + row.query) + " «" +
                                 row.body.substr(0, 60) + "»";
        // A row that failed leaves nothing behind for the next one.
        while (router->popReceivedItem() || serverQueue.tryPop() || webThreadQueue.tryPop()) {
        }
        // A new connection for each row, so that `sent` and the upgrade count belong to this
        // request alone.
        FakeConnection c(kConnection);
        router->dispatch(c, request(row.method, row.uri, row.body, row.query));
        // Checked for every outcome: a request that is not meant for a session must not even try
        // to upgrade.
        EXPECT_EQ(c.upgradeRequests, row.outcome == Outcome::upgrade ? 1 : 0) << what;
        // Holds for upgrade rows too, since their requests carry no key and the attempt is
        // refused.
        EXPECT_FALSE(c.isWebsocket()) << what;
        switch (row.outcome) {
        case Outcome::answer:
            expectApiReply(c, row.status, row.code, what);
            expectNothingQueued(what);
            break;
        case Outcome::upgrade: {
            // The 426 comes from the connection's wsUpgrade, not from the router. The router must
            // notice that the connection is still plain HTTP and queue nothing, for a session
            // request would otherwise wait on a connection that never became a WebSocket.
            const auto reply = takeReply(c.sent);
            ASSERT_TRUE(reply) << what;
            EXPECT_EQ(reply->status, 426) << what;
            EXPECT_EQ(reply->body, "WS upgrade expected\n") << what;
            EXPECT_EQ(c.sent, "") << what;
            expectNothingQueued(what);
            break;
        }
        case Outcome::statics: {
            // Only status and body are compared here; the headers of a static reply are left open.
            const auto reply = takeReply(c.sent);
            ASSERT_TRUE(reply) << what;
            EXPECT_EQ(reply->status, row.status) << what;
            EXPECT_EQ(reply->body, row.staticBody) << what;
            expectNothingQueued(what);
            break;
        }
        case Outcome::accept: {
            EXPECT_EQ(c.sent, "") << what << ": the service thread answers, not the router";
            // Stops here on null, since the checks below read the object.
            const auto item = expectAccepted(what);
            if (!item)
                return;
            EXPECT_EQ(item->getEndpointOperationID(), row.code) << what;
            EXPECT_EQ(item->connectionID, kConnection) << what;
            EXPECT_EQ(item->endpointParameters, row.params) << what;
            // The cast tells whether the object carries an identifier, and that must agree with
            // the row in both directions: an identifier that is missing and one that is not
            // expected both fail.
            const auto* withId = dynamic_cast<const RI::ID*>(item.get());
            EXPECT_EQ(withId != nullptr, row.id.has_value()) << what;
            if (withId && row.id) {
                EXPECT_EQ(withId->id, *row.id) << what;
            }
            if (row.check) {
                // as() throws on a wrong class, and variant or container access may throw too.
                // Caught here, this becomes a failure that names the row, and the rest of the
                // table still runs.
                try {
                    row.check(*item);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what << ": " << e.what();
                }
            }
            break;
        }
        }
    }

    fs::path webRoot;
    // Both queues are declared before the router, so they are destroyed after it even when the
    // router is still alive at that point.
    Router::ServerQueue serverQueue;
    Router::WebThreadQueue webThreadQueue;
    std::unique_ptr<Router> router;
};

// Walks through the routes in the order of the numbered groups. Identifiers are read as a leading
// decimal number that must fit a non-negative int: "007" and "+7" give 7 and "12abc" gives 12,
// while "-1", "abc", an empty segment and 2147483648 are answered with 400.
TEST_F(RouterTest, RouteTable)
{
    using namespace HTTP::ApiCode;
    std::vector<Case> cases = {
        // 1 "/api/commServer": PUT acknowledges a valid state and builds nothing; no GET is defined.
        answer("PUT", "/api/commServer", R"({"running": false})", 200, ok),
        answer("put", "/api/commServer", R"({"running": true})", 200, ok),
        answer("PUT", "/api/commServer", R"({"running": 0})", 400, bodyInvalid),
        answer("PUT", "/api/commServer", "", 400, bodyInvalid),
        answer("GET", "/api/commServer", "", 405, methodNotAllowed),
        answer("POST", "/api/commServer", R"({"running": false})", 405, methodNotAllowed),
        // 2 "/api/quorvaneServerConfigProject" (its PUT has a test of its own)
        accepted("GET", "/api/quorvaneServerConfigProject", "", RI::getQuorvaneServerConfigProject),
        answer("DELETE", "/api/quorvaneServerConfigProject", "", 405, methodNotAllowed),
        // 3 "/api/configSession": no "Sec-WebSocket-Key", the library refuses
        Case{"GET", "/api/configSession", "", Outcome::upgrade},
        answer("PUT", "/api/configSession", "", 405, methodNotAllowed),
        // 4 "/api/devices/*/registerListSession": the identifier is read before any upgrade
        Case{"GET", "/api/devices/3/registerListSession", "", Outcome::upgrade},
        answer("GET", "/api/devices/x/registerListSession", "", 400, deviceIdNotInteger),
        answer("POST", "/api/devices/3/registerListSession", "", 405, methodNotAllowed),
        // 5 "/api/devices/*/registerList"
        accepted("PUT", "/api/devices/3/registerList", kRegisterList, RI::putRegisterList, 3, {"3"},
                 [](const RI::ReceiveItem& item) {
                     const auto& payload = *as<RI::PutRegisterList>(item).payload;
                     // Inside a lambda this leaves only the lambda, but that is enough to keep the
                     // element access below from running on an empty list.
                     ASSERT_EQ(payload.size(), 1u);
                     EXPECT_EQ(payload[0].startingAddress, 400001u);
                     EXPECT_EQ(payload[0].values, (std::vector<std::uint16_t>{0, 65535}));
                 }),
        accepted("PUT", "/api/devices/3/registerList", "[]", RI::putRegisterList, 3, {"3"},
                 [](const RI::ReceiveItem& item) { EXPECT_TRUE(as<RI::PutRegisterList>(item).payload->empty()); }),
        answer("PUT", "/api/devices/3/registerList", "{}", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "[", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "[] []", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "[1,]", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "[] // comment", 400, bodyInvalid),
        answer("PUT", "/api/devices/3/registerList", "[\"\xff\"]", 400, bodyInvalid),
        answer("GET", "/api/devices/3/registerList", "", 405, methodNotAllowed),
        // 6 "/api/network"
        accepted("GET", "/api/network", "", RI::getNetwork),
        accepted("POST", "/api/network", kNetworkItemList, RI::postNetworkItems, std::nullopt, {},
                 [](const RI::ReceiveItem& item) {
                     EXPECT_EQ(as<RI::PostNetworkItems>(item).payload->networkItemList.size(), 1u);
                 }),
        accepted("POST", "/api/network", R"({"networkItemList":[]})", RI::postNetworkItems),
        answer("POST", "/api/network", kNetworkItem, 400, bodyInvalid),
        answer("PUT", "/api/network", kNetworkItemList, 405, methodNotAllowed),
        answer("DELETE", "/api/network", "", 405, methodNotAllowed),
        // 7 "/api/network/*": the bare GET carries no endpoint parameter, PUT and DELETE do
        accepted("GET", "/api/network/7", "", RI::getNetworkItem, 7),
        accepted("GET", "/api/network/0", "", RI::getNetworkItem, 0),
        accepted("GET", "/api/network/2147483647", "", RI::getNetworkItem, 2147483647),
        accepted("GET", "/api/network/007", "", RI::getNetworkItem, 7),
        accepted("GET", "/api/network/+7", "", RI::getNetworkItem, 7),
        answer("GET", "/api/network/-1", "", 400, deviceIdNotInteger),
        answer("GET", "/api/network/abc", "", 400, deviceIdNotInteger),
        answer("GET", "/api/network/", "", 400, deviceIdNotInteger),
        answer("GET", "/api/network/2147483648", "", 400, deviceIdNotInteger),
        answer("GET", "/api/network/99999999999999999999", "", 400, deviceIdNotInteger),
        accepted("PUT", "/api/network/12abc", kNetworkItem, RI::putNetworkItem, 12, {"12"},
                 [](const RI::ReceiveItem& item) {
                     // The path says "12abc" and the expected parameter is "12"; in the next row
                     // "007" becomes "7". The parameter is thus written from the number that was
                     // read, not copied from the path.
                     EXPECT_EQ(HTTP::getName(*as<RI::PutNetworkItem>(item).payload), "d");
                 }),
        accepted("PUT", "/api/network/007", kNetworkItem, RI::putNetworkItem, 7, {"7"}),
        // The identifier is read before the body: one answer, code 3.
        answer("PUT", "/api/network/abc", "not json", 400, deviceIdNotInteger),
        answer("PUT", "/api/network/5", "not json", 400, bodyInvalid),
        answer("PUT", "/api/network/5", kNetworkItemList, 400, bodyInvalid),
        accepted("DELETE", "/api/network/5", "", RI::deleteNetworkItem, 5, {"5"}),
        accepted("delete", "/api/network/5", "ignored", RI::deleteNetworkItem, 5, {"5"}),
        answer("DELETE", "/api/network/-5", "", 400, deviceIdNotInteger),
        // The method is looked at before the identifier.
        answer("POST", "/api/network/abc", "", 405, methodNotAllowed),
        answer("PATCH", "/api/network/5", kNetworkItem, 405, methodNotAllowed),
        // 8 "/api/devices/*/modbusBlockList"
        accepted("GET", "/api/devices/7/modbusBlockList", "", RI::getModbusBlockList, 7),
        accepted("PUT", "/api/devices/7/modbusBlockList", kBlockList, RI::putModbusBlockList, 7, {"7"},
                 [](const RI::ReceiveItem& item) {
                     const auto& payload = *as<RI::PutModbusBlockList>(item).payload;
                     // 4 is the prefix given in kBlockList, where the four prefixes all differ, so
                     // two fields that were mixed up would show.
                     EXPECT_EQ(payload.prefixHolding, 4);
                     EXPECT_EQ(payload.modbusBlockList.size(), 1u);
                 }),
        answer("PUT", "/api/devices/7/modbusBlockList", R"({"prefixCoil":0})", 400, bodyInvalid),
        answer("GET", "/api/devices//modbusBlockList", "", 400, deviceIdNotInteger),
        answer("POST", "/api/devices/7/modbusBlockList", kBlockList, 405, methodNotAllowed),
        // 9 "/api/devices/*/tagConfigList": four methods, every one with the endpoint parameter
        accepted("GET", "/api/devices/7/tagConfigList", "", RI::getTagConfigList, 7, {"7"}),
        accepted("POST", "/api/devices/7/tagConfigList", kTagConfigList, RI::postTagConfigList, 7, {"7"},
                 [](const RI::ReceiveItem& item) {
                     // at() throws on an empty list, which run() reports as a failure, where plain
                     // indexing would be undefined.
                     EXPECT_EQ(as<RI::PostTagConfigList>(item).payload->tagConfigList.at(0).name, "t");
                 }),
        accepted("PUT", "/api/devices/7/tagConfigList", kTagConfigWithIDList, RI::putTagConfigList, 7, {"7"},
                 [](const RI::ReceiveItem& item) {
                     EXPECT_EQ(as<RI::PutTagConfigList>(item).payload->tagConfigWithIDList.at(0).id, 3);
                 }),
        accepted("DELETE", "/api/devices/7/tagConfigList", kIdList, RI::deleteTagConfigList, 7, {"7"},
                 [](const RI::ReceiveItem& item) {
                     // The same endpoint refuses 2147483648, which is one more than an int holds,
                     // and 1.5, which is no integer; neither may be rounded or wrapped into
                     // another tag's identifier.
                     EXPECT_EQ(*as<RI::DeleteTagConfigList>(item).payload, (HTTP::TagIdList{3, 4}));
                 }),
        answer("POST", "/api/devices/7/tagConfigList", kTagConfigWithIDList, 400, bodyInvalid),
        answer("PUT", "/api/devices/7/tagConfigList", kTagConfigList, 400, bodyInvalid),
        answer("DELETE", "/api/devices/7/tagConfigList", "", 400, bodyInvalid),
        answer("DELETE", "/api/devices/7/tagConfigList", R"({"idList":[2147483648]})", 400, bodyInvalid),
        answer("DELETE", "/api/devices/7/tagConfigList", R"({"idList":[1.5]})", 400, bodyInvalid),
        answer("DELETE", "/api/devices/7/tagConfigList", "[3,4]", 400, bodyInvalid),
        answer("PATCH", "/api/devices/7/tagConfigList", kIdList, 405, methodNotAllowed),
        // 10 "/api/devices/*/tagListSession"
        Case{"GET", "/api/devices/7/tagListSession", "", Outcome::upgrade},
        answer("GET", "/api/devices/x/tagListSession", "", 400, deviceIdNotInteger),
        answer("PUT", "/api/devices/7/tagListSession", "", 405, methodNotAllowed),
        // 11 "/api/devices/*/tagValueList"
        accepted("PUT", "/api/devices/7/tagValueList", kTagValueList, RI::putTagValueList, 7, {"7"},
                 [](const RI::ReceiveItem& item) {
                     const auto& payload = *as<RI::PutTagValueList>(item).payload;
                     ASSERT_EQ(payload.tagValueList.size(), 1u);
                     // The identifier follows the value in the JSON text, so this also shows that
                     // the order of the keys does not matter.
                     EXPECT_EQ(payload.tagValueList[0].id, 4);
                 }),
        answer("PUT", "/api/devices/7/tagValueList", R"({"tagValueList":[{"id":4}]})", 400, bodyInvalid),
        answer("GET", "/api/devices/7/tagValueList", "", 405, methodNotAllowed),
        // Nesting: 32 levels in all are read, 33 are refused by the parser.
        accepted("PUT", "/api/devices/7/tagValueList", nestedTagValueList(32), RI::putTagValueList, 7, {"7"}),
        answer("PUT", "/api/devices/7/tagValueList", nestedTagValueList(33), 400, bodyInvalid),
        answer("PUT", "/api/devices/7/tagValueList", std::string(100000, '['), 400, bodyInvalid),
        // 12 "/api/version"; the method must have the verb's length, in any letter case
        accepted("GET", "/api/version", "", RI::getVersion),
        accepted("get", "/api/version", "", RI::getVersion),
        accepted("Get", "/api/version", "", RI::getVersion),
        answer("GETS", "/api/version", "", 405, methodNotAllowed),
        answer("GE", "/api/version", "", 405, methodNotAllowed),
        answer("HEAD", "/api/version", "", 405, methodNotAllowed),
        answer("POST", "/api/version", "", 405, methodNotAllowed),
        answer("", "/api/version", "", 405, methodNotAllowed),
        // 13 "/api/*": one unknown segment, every method
        answer("GET", "/api/", "", 404, endpointNotFound),
        answer("GET", "/api/unknown", "", 404, endpointNotFound),
        answer("DELETE", "/api/unknown", "", 404, endpointNotFound),
        answer("HEAD", "/api/versions", "", 404, endpointNotFound),
        answer("GET", "/api/Version", "", 404, endpointNotFound),
        // 14 no pattern: GET is a static file, any other method 405
        statics("GET", "/", 200, "home"),
        statics("get", "/index.html", 200, "home"),
        statics("GET", "/API/network", 200, "upper"),
        statics("GET", "/api", 404, "Not Found\n"),
        statics("GET", "/api/network/5/", 404, "Not Found\n"),
        statics("GET", "/api/devices/7/registerList/x", 404, "Not Found\n"),
        answer("PUT", "/api/network/5/", kNetworkItem, 405, methodNotAllowed),
        answer("HEAD", "/index.html", "", 405, methodNotAllowed),
        answer("POST", "/", "", 405, methodNotAllowed),
        answer("GETS", "/", "", 405, methodNotAllowed),
    };
    // The query string plays no part in matching.
    Case withQuery = accepted("GET", "/api/network", "", RI::getNetwork);
    // Set by name, because the helpers have no argument for it.
    withQuery.query = "verbose=1";
    cases.push_back(withQuery);
    Case itemWithQuery = accepted("GET", "/api/network/5", "", RI::getNetworkItem, 5);
    // "abc" is no valid identifier, so a query that leaked into the last path segment or replaced
    // it would change the result.
    itemWithQuery.query = "x=abc";
    cases.push_back(itemWithQuery);

    for (const Case& row : cases)
        run(row);
}

// The session routes with a complete upgrade request, which the table above only covers up to the
// refusal. After the 101 the connection carries its session kind in a data byte, and one request
// object goes to the service thread.
TEST_F(RouterTest, SessionRoutesUpgradeAndMarkTheKind)
{
    struct Row {
        std::string uri;
        int kind;
        // The value expected in the connection's data byte. Both device sessions share `list`;
        // only the configuration session has a kind of its own.
        std::uint8_t sessionKind;
        std::vector<std::string> params;
    };
    const std::vector<Row> rows = {
        {"/api/configSession", RI::getConfigSession, Mongoose::WebServer::config, {}},
        {"/api/devices/3/registerListSession", RI::getRegisterListSession, Mongoose::WebServer::list, {"3"}},
        {"/api/devices/0/tagListSession", RI::getTagListSession, Mongoose::WebServer::list, {"0"}},
    };
    for (const Row& row : rows) {
        FakeConnection c(kConnection);
        // A byte that the upgrade must overwrite, so that writing it is what the test sees.
        c.data[Mongoose::WebServer::sessionKindByte] = 0xAA;
        router->dispatch(c, upgradeRequest(row.uri));
        EXPECT_EQ(c.upgradeRequests, 1) << row.uri;
        EXPECT_TRUE(c.isWebsocket()) << row.uri;
        EXPECT_EQ(c.data[Mongoose::WebServer::sessionKindByte], row.sessionKind) << row.uri;
        // The marker must be 0 on a new session; only the kind byte may carry a value.
        EXPECT_EQ(c.data[Mongoose::WebServer::serverClosedMarker], 0) << row.uri;
        // rfind with position 0 looks only at the start, so this asks whether the first thing sent
        // is the 101.
        EXPECT_EQ(c.sent.rfind("HTTP/1.1 101 ", 0), 0u) << row.uri;
        // Also empties the server queue, so the next row can again expect exactly one task.
        const auto item = expectAccepted(row.uri);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getEndpointOperationID(), row.kind) << row.uri;
        EXPECT_EQ(item->connectionID, kConnection) << row.uri;
        EXPECT_EQ(item->endpointParameters, row.params) << row.uri;
    }

    // A bad identifier is answered before the upgrade, and the connection stays plain HTTP.
    FakeConnection c(kConnection);
    // The headers are those of a valid upgrade, so only the identifier can be the reason for the
    // refusal.
    router->dispatch(c, upgradeRequest("/api/devices/-1/tagListSession"));
    EXPECT_EQ(c.upgradeRequests, 0);
    EXPECT_FALSE(c.isWebsocket());
    expectApiReply(c, 400, HTTP::ApiCode::deviceIdNotInteger, "bad identifier");
    expectNothingQueued("bad identifier");
}

// Replacing the project takes two calls with a task between them. dispatch passes the connection
// and the untouched body to the web-server thread, and submitProjectPut then parses the body and
// either answers 400 or queues the request. The test moves the parameters from the first stage to
// the second by hand.
TEST_F(RouterTest, ProjectReplacementInTwoStages)
{
    // Written by the model's own writer from a fixture project, so the body follows the format
    // when that changes.
    const std::string project = json::serialize(QuorvaneServer::writeProjectJson(qvtest::networkWithEverything()));
    struct Row {
        std::string body;
        bool accepted;
        bool payload;
    };
    // An empty body and "{}" are not the same: the first is accepted as a request without a
    // payload, the second is read as a project and refused.
    const std::vector<Row> rows = {
        {project, true, true},
        {"", true, false},
        {"{}", false, false},
        {"not json", false, false},
        {"[", false, false},
    };
    for (const Row& row : rows) {
        const std::string what = "«" + row.body.substr(0, 40) + "»";
        FakeConnection c(kConnection);
        // Stage one only asks the web-server thread to close the list sessions first.
        router->dispatch(c, request("PUT", "/api/quorvaneServerConfigProject", row.body));
        // Nothing may be sent yet, not even for a body that is plainly not JSON, because the body
        // is only judged in stage two.
        EXPECT_EQ(c.sent, "") << what;
        EXPECT_EQ(router->popReceivedItem(), nullptr) << what;
        EXPECT_TRUE(serverQueue.empty()) << what;
        ASSERT_EQ(webThreadQueue.size(), 1u) << what;
        const auto task = webThreadQueue.tryPop();
        EXPECT_EQ(task->verb, ThreadTaskVerb::closeListSessions) << what;
        ASSERT_EQ(task->parameters.size(), 2u) << what;
        // The connection number travels with the task, since stage two runs later and has to find
        // the connection again. It is wider than 32 bits, so the parameter must keep its full
        // width.
        EXPECT_EQ(task->parameters.at(0).getUnsignedLong(), kConnection) << what;
        // The body must arrive unchanged, the empty one included, because stage two treats empty
        // and invalid bodies differently.
        EXPECT_EQ(task->parameters.at(1).getString(), row.body) << what;

        // Stage two, as the web-server thread runs it with the same parameters.
        router->submitProjectPut(c, task->parameters.at(1).getString());
        if (!row.accepted) {
            // The refusal comes only now, and without a request object or a server task.
            expectApiReply(c, 400, HTTP::ApiCode::bodyInvalid, what);
            expectNothingQueued(what);
            continue;
        }
        EXPECT_EQ(c.sent, "") << what;
        const auto item = expectAccepted(what);
        ASSERT_NE(item, nullptr) << what;
        EXPECT_EQ(item->getEndpointOperationID(), RI::putQuorvaneServerConfigProject) << what;
        EXPECT_EQ(item->connectionID, kConnection) << what;
        EXPECT_TRUE(item->endpointParameters.empty()) << what;
        const auto& put = as<RI::PutQuorvaneServerConfigProject>(*item);
        EXPECT_EQ(put.payload != nullptr, row.payload) << what;
        if (put.payload) {
            // Compares the projects themselves, not the pointers, against one parsed separately
            // from the same text.
            EXPECT_EQ(*put.payload, *QuorvaneServer::readProjectJson(Common::JSONObject::parseJson(project))) << what;
        }
    }
}

// Two connections take turns, so a mix-up of objects or connection numbers shows. Objects leave
// the router in the order of dispatch, which matters because the tasks carry no parameters: a task
// can only mean "take the next object".
TEST_F(RouterTest, RequestsAreHandedOverInOrder)
{
    FakeConnection a(1);
    FakeConnection b(2);
    router->dispatch(a, request("GET", "/api/version"));
    router->dispatch(b, request("DELETE", "/api/network/4"));
    // Answered with 404 at once, so it must add neither an object nor a task between its
    // neighbours.
    router->dispatch(a, request("GET", "/api/unknown"));
    router->dispatch(a, request("GET", "/api/network"));
    // Three tasks for four requests, one for each object that was queued.
    EXPECT_EQ(serverQueue.size(), 3u);
    const auto first = router->popReceivedItem();
    const auto second = router->popReceivedItem();
    const auto third = router->popReceivedItem();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->getEndpointOperationID(), RI::getVersion);
    EXPECT_EQ(first->connectionID, 1u);
    EXPECT_EQ(second->getEndpointOperationID(), RI::deleteNetworkItem);
    EXPECT_EQ(second->connectionID, 2u);
    EXPECT_EQ(third->getEndpointOperationID(), RI::getNetwork);
    EXPECT_EQ(router->popReceivedItem(), nullptr);
}

// A batch may delay the wake-up of the service thread but not the queueing, and must not change
// the order. Both are checked with one request after the batch has ended.
TEST_F(RouterTest, ABatchHandsItsRequestsOverAtOnceAndInOrder)
{
    FakeConnection c(kConnection);
    {
        // The batch lasts as long as this object, hence the inner block; without a name it would
        // be destroyed at the end of its own statement.
        const Router::WakeUpBatch batch(*router);
        router->dispatch(c, request("GET", "/api/version"));
        router->dispatch(c, request("GET", "/api/network"));
        // Queued while the batch lasts: a service thread that wakes early finds them.
        EXPECT_EQ(serverQueue.size(), 2u);
    }
    // Sent after the batch, it must line up behind the two requests that the batch covered.
    router->dispatch(c, request("DELETE", "/api/network/4"));
    EXPECT_EQ(serverQueue.size(), 3u);
    for (const int kind : {RI::getVersion, RI::getNetwork, RI::deleteNetworkItem}) {
        const auto item = router->popReceivedItem();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->getEndpointOperationID(), kind);
    }
}

// Queued request objects belong to the router, so shutting down with requests still waiting must
// free them together with their payloads.
TEST_F(RouterTest, UnansweredRequestsDieWithTheRouter)
{
    FakeConnection c(kConnection);
    // Both requests carry a body, so there are payloads to release and not just the objects.
    router->dispatch(c, request("PUT", "/api/devices/3/registerList", kRegisterList));
    router->dispatch(c, request("POST", "/api/network", kNetworkItemList));
    // Destroying the router with objects queued releases them (the sanitizers see a leak).
    router.reset();
    // The tasks are still there, because the queue belongs to the fixture and the router only
    // points to it.
    EXPECT_EQ(serverQueue.size(), 2u);
}

}  // namespace
