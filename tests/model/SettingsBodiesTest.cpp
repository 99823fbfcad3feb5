/*
 * Checks the JSON bodies for web server settings, server state, session messages, network status
 * and API results. Written values are serialized and compared as compact text, which fixes key
 * names, key order and number forms at once. For the types that are also read, wrong input is run
 * through the outcome helpers, which turn a refusal into a short text to compare. The tests share
 * no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "model/ApiResult.h"
#include "model/ConfigSessionMessage.h"
#include "model/NetworkStatus.h"
#include "model/WebServerSettings.h"
#include "tests/model/JsonOutcome.h"

namespace json = boost::json;
using namespace Common::JSONObject;
using namespace Common::JSONObject::HTTPMessage;

namespace {

// Serves both as input and as the exact expected output, so it must stay compact and in the order
// the keys are written.
const char* kSelf =
    R"({"ipAddress":"0.0.0.0","portHTTPS":443,"portHTTP":80,"tlsCertPath":"./TLS/cert.pem","tlsKeyPath":"./TLS/key.pem"})";

// Joins the text as it is, without parsing it, so self must already be valid JSON.
std::string globalWith(const std::string& self)
{
    return R"({"webServerThread":{"self":)" + self + "}}";
}

}  // namespace

TEST(WebServerSettings, WritesAndReadsTheGlobalLayout)
{
    const WebServerSettings settings{"0.0.0.0", 443, 80, "./TLS/cert.pem", "./TLS/key.pem"};
    EXPECT_EQ(json::serialize(writeGlobalConfig(settings)), globalWith(kSelf));
    EXPECT_EQ(readGlobalConfig(json::parse(globalWith(kSelf))), settings);
    // The serialized text 443 looks the same for signed and unsigned numbers, so the stored kind
    // is checked separately.
    EXPECT_TRUE(json::value_from(settings).at("portHTTPS").is_uint64());
}

TEST(WebServerSettings, RefusesWhatTheGlobalFileMustNotHold)
{
    // Takes the port as JSON text, so one helper can plant an integer, a real or a string in
    // otherwise valid settings.
    auto withPort = [](const char* port) {
        json::value self = json::parse(kSelf);
        self.as_object()["portHTTPS"] = json::parse(port);
        return globalWith(json::serialize(self));
    };
    // A port must be a number that fits 16 bits exactly: 443.0 is a real but whole, so it is
    // accepted, while 65536 is the first value too large and the string "443" is not converted.
    // Unknown extra keys are ignored, but a missing one is refused even when a similar name such
    // as webserverThread is present.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {withPort("443.0"), "ok"},
        {withPort("70000"), "conversion"},
        {withPort("65536"), "conversion"},
        {withPort("-1"), "conversion"},
        {withPort("\"443\""), "conversion"},
        {withPort("1e400"), "conversion"},
        {R"({"webServerThread":{"self":{"ipAddress":"a","portHTTPS":1,"portHTTP":2,"tlsCertPath":"c"}}})", "out of range"},
        {R"({"webServerThread":{"self":{"ipAddress":1,"portHTTPS":1,"portHTTP":2,"tlsCertPath":"c","tlsKeyPath":"k"}}})",
         "not a string"},
        {R"({"webServerThread":{"other":1}})", "out of range"},
        {R"({"webServerThread":[]})", "not an object"},
        {R"({"webserverThread":{}})", "out of range"},
        {R"({})", "out of range"},
        {R"([])", "not an object"},
        {R"({"extra":1,"webServerThread":{"extra":[],"self":)" + std::string(kSelf) + "}}", "ok"},
    };
    // The loop uses a plain c because a lambda cannot capture structured bindings before C++20.
    for (const auto& c : cases)
        EXPECT_EQ(qvtest::outcome([&c] { (void)readGlobalConfig(json::parse(c.first)); }), c.second) << c.first;
}

TEST(CommServerState, RequiresABool)
{
    EXPECT_FALSE(json::value_to<CommServerState>(json::parse(R"({"running":false})")).running);
    EXPECT_TRUE(json::value_to<CommServerState>(json::parse(R"({"running":true,"x":1})")).running);
    // Neither 0 nor the text "true" is taken for a bool, so a client must send a real JSON true or
    // false.
    EXPECT_EQ(qvtest::readOutcome<CommServerState>(R"({"running":0})"), "bool required");
    EXPECT_EQ(qvtest::readOutcome<CommServerState>(R"({"running":"true"})"), "bool required");
    EXPECT_EQ(qvtest::readOutcome<CommServerState>(R"({})"), "out of range");
    EXPECT_EQ(qvtest::readOutcome<CommServerState>(R"(true)"), "not an object");
}

TEST(ConfigSessionMessages, AreWrittenInKeyOrder)
{
    // The empty braces in second place leave the type at its default, written as 0; a heartbeat
    // writes 1 and has no further keys. Both are wrapped in ConfigSessionMessage, so the
    // conversion has to pick the right form from what it holds.
    EXPECT_EQ(json::serialize(json::value_from(ConfigSessionMessage(WebSocketMessage{5, {}, 7, {}}))),
              R"({"messageSequence":5,"type":0,"endpointOperationID":7,"endpointParameters":[]})");
    EXPECT_EQ(json::serialize(json::value_from(ConfigSessionMessage(WebSocketMessage{0, {}, 6, {"12"}}))),
              R"({"messageSequence":0,"type":0,"endpointOperationID":6,"endpointParameters":["12"]})");
    EXPECT_EQ(json::serialize(json::value_from(ConfigSessionMessage(WebSocketHeartbeat{32766}))),
              R"({"messageSequence":32766,"type":1})");
}

TEST(NetworkStatus, WritesTheTree)
{
    // The protocol number belongs to a different enum for each item type: modbusTCP is written as
    // 2 for a device, MBTCP_MBRTU as 1 for a gateway. A reader therefore needs "type" to make
    // sense of "protocol".
    NetworkStatusNode device{3, "d", NetworkStatusDeviceTypeProtocol{Mbus::Slave::NetworkItemType::device,
                                                                     Mbus::Slave::DeviceProtocol::modbusTCP},
                             0, "OK", {}};
    NetworkStatusNode gateway{1, "g", NetworkStatusGatewayTypeProtocol{Mbus::Slave::NetworkItemType::gateway,
                                                                       Mbus::Slave::GatewayProtocol::MBTCP_MBRTU},
                              2, "error", {device}};
    // A node without children still writes an empty childrenComponents array, so each node has the
    // same keys at every depth.
    EXPECT_EQ(json::serialize(json::value_from(NetworkStatus{{device}})),
              R"({"list":[{"id":3,"name":"d","typeProtocol":{"type":0,"protocol":2},"channelStatus":0,)"
              R"("channelStatusDescription":"OK","childrenComponents":[]}]})");
    const auto written = json::value_from(gateway);
    EXPECT_EQ(json::serialize(written.at("typeProtocol")), R"({"type":1,"protocol":1})");
    EXPECT_EQ(written.at("childrenComponents").as_array().size(), 1u);
    EXPECT_EQ(json::serialize(json::value_from(NetworkStatus{})), R"({"list":[]})");
}

TEST(ApiResultAndVersion, AreWrittenAsTheyStand)
{
    // fromCode supplies the message for its code, whereas a result built by hand keeps its own
    // text, as 13 with "x" shows.
    EXPECT_EQ(json::serialize(json::value_from(ApiResult::fromCode(0))), R"({"code":0,"message":"OK"})");
    EXPECT_EQ(json::serialize(json::value_from(ApiResult{13, "x"})), R"({"code":13,"message":"x"})");
    EXPECT_EQ(json::serialize(json::value_from(Version{1, 2, 3})), R"({"major":1,"minor":2,"patch":3})");
}
