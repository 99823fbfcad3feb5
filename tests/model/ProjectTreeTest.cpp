/*
 * Checks that a network configuration survives being written as a project tree and read back, and
 * that malformed trees are refused. Valid data comes from the shared network fixture, which passes
 * through writeProjectJson, a text form and readProjectJson and must compare equal at the end.
 * Refusals start from one small reference project in which a single piece of text is replaced.
 * They are checked on two levels: readProjectTree gives the reason, while readProjectJson returns
 * a null pointer.
 */
#include "model/ProjectTree.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "model/JsonParser.h"
#include "model/PrettyPrint.h"
#include "tests/model/JsonOutcome.h"
#include "tests/model/ProjectFixture.h"

namespace json = boost::json;
using qvtest::keys;

namespace {

std::string pretty(const json::value& jv)
{
    std::ostringstream os;
    Common::JSONObject::prettyPrint(os, jv);
    return os.str();
}

// The smallest project that still has one of each part: a serial channel, a device, a block and a
// tag. Since mutated() searches this text literally and changes the first match, key order and
// spacing matter: moving a key can make a case hit another node or find nothing.
const char* kRtuProject = R"({"children":{"mbusSlaveThreadList":{"children":{"mbusSlaveThreadList":[
  {"self":{"channel":{"type":2,"commPort":"COM1","baudRate":9600,"dataBits":8,"stopBits":1,"parity":0}},
   "children":{"networkItem":{"type":0,
     "self":{"name":"d","protocol":1,"slaveAddress":1,"registerAddressOffset":0},
     "children":{
       "integerByteOrder":{"self":{"bitOrder":0,"byteOrder":0,"wordOrder":0,"doubleWordOrder":0}},
       "floatByteOrder":{"self":{"bitOrder":0,"byteOrder":0,"wordOrder":0,"doubleWordOrder":0}},
       "mapping":{"self":{"prefixCoil":0,"prefixDiscreteInput":1,"prefixAnalogInput":3,"prefixHolding":4},
                  "children":{"blockList":[{"self":{"startAddress":1,"numberOfRegisters":10,"registerType":3,"overlap":0}}]}},
       "tagList":{"children":{"tagList":[
         {"self":{"tagName":"t","dataType":4,"startingAddress":1,"registerType":3,"initialValue":{"type":4,"value":7}}}]}}}}}}
]}}}})";

// Replaces the first occurrence of `from` in the reference project by `to`.
std::string mutated(const std::string& from, const std::string& to)
{
    std::string text = kRtuProject;
    const auto at = text.find(from);
    // A pattern that is not found is reported here by name; the replace at npos then throws
    // std::out_of_range, which ends the test. ASSERT_NE cannot be used, as it needs a function
    // returning void.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(ProjectTree, RoundTripsEveryKindOfItemUnchanged)
{
    const auto network = qvtest::networkWithEverything();
    const std::string first = pretty(QuorvaneServer::writeProjectJson(network));
    // Read with the program's own parseJson because the fixture holds 1.2350000000000001e+110,
    // whose shortest text Boost.JSON's parser turns into the neighbouring double; json::parse here
    // would make the networks unequal.
    const auto read = QuorvaneServer::readProjectJson(Common::JSONObject::parseJson(first));
    ASSERT_TRUE(read);
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(read->size(), network.size());
    // Comparing thread by thread first lets a failure name the index; the whole lists are compared
    // after it.
    for (std::size_t i = 0; i < network.size(); ++i)
        EXPECT_EQ((*read)[i], network[i]) << "thread " << i;
    EXPECT_EQ(*read, network);

    const std::string second = pretty(QuorvaneServer::writeProjectJson(*read));
    // The text shows what == on doubles hides: -0.0 equals 0.0, but the fixture's negative zero
    // prints as -0.0 only while its sign survives.
    EXPECT_EQ(second, first);

    // The compact form of the GET reply reads back alike.
    const auto compact = QuorvaneServer::readProjectJson(Common::JSONObject::parseJson(json::serialize(QuorvaneServer::writeProjectJson(network))));
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, network);
}

TEST(ProjectTree, WritesNodesInKeyOrder)
{
    const auto network = qvtest::networkWithEverything();
    // Thread 1 is the RTU device and thread 3 the gateway with two devices, so both shapes of
    // networkItem are covered.
    const json::value root = QuorvaneServer::writeProjectJson({network[1], network[3]});
    // keys() yields the member names joined by commas in their stored order, so these checks fail
    // on a reordered key as well as on a missing one.
    EXPECT_EQ(keys(root), "children");
    // The name mbusSlaveThreadList occurs twice on the path: the outer one is a node that holds
    // "children", the inner one is the array of threads.
    const json::value& threadList = root.at("children").at("mbusSlaveThreadList");
    EXPECT_EQ(keys(threadList), "children");
    const json::array& threads = threadList.at("children").at("mbusSlaveThreadList").as_array();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(keys(threads[0]), "self,children");
    EXPECT_EQ(keys(threads[0].at("self")), "channel");
    EXPECT_EQ(keys(threads[0].at("children")), "networkItem");

    const json::value& device = threads[0].at("children").at("networkItem");
    EXPECT_EQ(keys(device), "type,self,children");
    EXPECT_EQ(keys(device.at("self")), "name,protocol,slaveAddress,registerAddressOffset");
    EXPECT_EQ(keys(device.at("children")), "integerByteOrder,floatByteOrder,mapping,tagList");
    EXPECT_EQ(keys(device.at("children").at("mapping")), "self,children");
    EXPECT_EQ(keys(device.at("children").at("mapping").at("self")),
              "prefixCoil,prefixDiscreteInput,prefixAnalogInput,prefixHolding");
    EXPECT_EQ(keys(device.at("children").at("mapping").at("children").at("blockList").at(0)), "self");
    const json::value& tag = device.at("children").at("tagList").at("children").at("tagList").at(0);
    EXPECT_EQ(keys(tag.at("self")), "tagName,dataType,startingAddress,registerType,initialValue");

    const json::value& gateway = threads[1].at("children").at("networkItem");
    EXPECT_EQ(keys(gateway), "type,self,children");
    EXPECT_EQ(keys(gateway.at("self")), "name,protocol");
    // A gateway holds its devices directly as an array under "children", without the extra node
    // level that the thread and tag lists have.
    EXPECT_EQ(gateway.at("children").at("mbusSlaveDeviceList").as_array().size(), 2u);

    // A TCP device keeps its slave address in the file.
    const json::value tcp = QuorvaneServer::writeProjectJson({network[0]});
    EXPECT_TRUE(tcp.at("children").at("mbusSlaveThreadList").at("children").at("mbusSlaveThreadList").at(0)
                    .at("children").at("networkItem").at("self").as_object().contains("slaveAddress"));
}

TEST(ProjectTree, EmptyNetworkAndEmptyLists)
{
    const json::value root = QuorvaneServer::writeProjectJson({});
    // Even without threads both nested levels are written, because the reader refuses a tree that
    // lacks either of them.
    EXPECT_EQ(json::serialize(root), R"({"children":{"mbusSlaveThreadList":{"children":{"mbusSlaveThreadList":[]}}}})");
    const auto read = QuorvaneServer::readProjectJson(root);
    // A non-null pointer to an empty list is a successful read; null is what a refused tree gives.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());

    Mbus::Slave::Thread::Config thread;  // an empty record: parent-gateway channel, empty device
    const json::value one = QuorvaneServer::writeProjectJson({thread});
    const json::value& device = one.at("children").at("mbusSlaveThreadList").at("children").at("mbusSlaveThreadList")
                                    .at(0).at("children").at("networkItem");
    // Empty lists are written as [] and not left out: a tree without tagList is refused with "out
    // of range".
    EXPECT_EQ(json::serialize(device.at("children").at("tagList")), R"({"children":{"tagList":[]}})");
    EXPECT_EQ(json::serialize(device.at("children").at("mapping").at("children")), R"({"blockList":[]})");
}

TEST(ProjectTree, ReadsTheReferenceProject)
{
    const auto read = QuorvaneServer::readProjectJson(json::parse(kRtuProject));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    // std::get throws std::bad_variant_access if the item was read as a gateway, so this line also
    // checks that type 0 selects a device.
    const auto& device = std::get<Mbus::Slave::Device::Config>((*read)[0].item);
    EXPECT_EQ(device.protocol, Mbus::Slave::DeviceProtocol::modbusRTU);
    EXPECT_EQ(device.mapping.prefixHolding, 4);
    ASSERT_EQ(device.tags.size(), 1u);
    // The tag's registerType 3 in the text stands for holdingRegister, and protocol 1 above for
    // modbusRTU.
    EXPECT_EQ(device.tags[0].registerType, Mbus::Slave::Device::RegisterType::holdingRegister);
}

TEST(ProjectTree, RefusesInvalidTrees)
{
    // Each pair holds a project text and the outcome expected for it. Patterns include a
    // neighbouring key where the name alone is ambiguous: "registerType":3,"overlap" hits the
    // block, not the tag. An unknown "type", which decides the shape to read, gives sdk41, while
    // other values out of their set, such as baudRate 9601, give sdk52. Replacements such as
    // "selfx" keep the braces balanced, so the text stays valid JSON and only its structure is
    // wrong.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kRtuProject, "ok"},
        {mutated(R"("type":0,)", R"("type":2,)"), "sdk41"},
        {mutated(R"("dataType":4)", R"("dataType":11)"), "sdk52"},
        {mutated(R"("registerType":3,"overlap")", R"("registerType":4,"overlap")"), "sdk52"},
        {mutated(R"("protocol":1)", R"("protocol":3)"), "sdk52"},
        {mutated(R"("bitOrder":0)", R"("bitOrder":2)"), "sdk52"},
        {mutated(R"("baudRate":9600)", R"("baudRate":9601)"), "sdk52"},
        {mutated(R"("type":2,"commPort")", R"("type":7,"commPort")"), "sdk41"},
        {mutated(R"("initialValue":{"type":4)", R"("initialValue":{"type":12)"), "sdk41"},
        {mutated(R"("slaveAddress":1,)", ""), "out of range"},
        {mutated(R"(,"prefixHolding":4)", ""), "out of range"},
        {mutated(R"(,"initialValue":{"type":4,"value":7})", ""), "out of range"},
        {mutated(R"("tagList":{"children":{"tagList":[)", R"("tagLis":{"children":{"tagList":[)"), "out of range"},
        {mutated(R"("blockList":[)", R"("blockList":[{"self":5},)"), "not an object"},
        {mutated(R"("blockList":[)", R"("blockList":[5,)"), "not an object"},
        {mutated(R"("slaveAddress":1)", R"("slaveAddress":1.5)"), "conversion"},
        {mutated(R"("name":"d")", R"("name":null)"), "not a string"},
        {mutated(R"("self":{"channel")", R"("self":[],"selfx":{"channel")"), "not an object"},
        {mutated(R"("children":{"networkItem")", R"("children":{"networkItem":[],"x")"), "not an object"},
        // One level of "children" and "mbusSlaveThreadList" missing.
        {R"({"children":{"mbusSlaveThreadList":[]}})", "not an object"},
        {R"({"children":{"mbusSlaveThreadList":{"children":{"mbusSlaveThreadList":{}}}}})", "array required"},
        {R"({"children":{"mbusSlaveThreadList":{"children":{}}}})", "out of range"},
        {R"([])", "not an object"},
        // Extra keys and keys in another order are accepted.
        {mutated(R"({"self":{"channel")", R"({"extra":1,"self":{"x":[],"channel")"), "ok"},
    };
    for (const auto& [text, expected] : cases) {
        // Parsed outside the outcome check, so a case that is not valid JSON throws here and
        // cannot pass for a refused tree.
        const json::value root = json::parse(text);
        EXPECT_EQ(qvtest::outcome([&] { (void)Common::JSONObject::readProjectTree(root); }), expected) << text;
        // The same tree goes through the outer function, which must hand back a pointer exactly
        // when the inner read succeeded.
        EXPECT_EQ(QuorvaneServer::readProjectJson(root) != nullptr, expected == "ok") << text;
    }
}

TEST(ProjectTree, GatewayDevicesAreDeviceNodesWhateverTheirType)
{
    // The node carries type 1, the number of a gateway, but has the layout of a device. Under
    // networkItem the type picks the layout, whereas in mbusSlaveDeviceList the position does.
    const std::string device = R"({"type":1,"self":{"name":"x","protocol":0,"slaveAddress":2,"registerAddressOffset":0},)"
                               R"("children":{"integerByteOrder":{"self":{"bitOrder":0,"byteOrder":0,"wordOrder":0,"doubleWordOrder":0}},)"
                               R"("floatByteOrder":{"self":{"bitOrder":0,"byteOrder":0,"wordOrder":0,"doubleWordOrder":0}},)"
                               R"("mapping":{"self":{"prefixCoil":0,"prefixDiscreteInput":1,"prefixAnalogInput":3,"prefixHolding":4},)"
                               R"("children":{"blockList":[]}},"tagList":{"children":{"tagList":[]}}}})";
    const std::string text = R"({"children":{"mbusSlaveThreadList":{"children":{"mbusSlaveThreadList":[{"self":{"channel":)"
                             R"({"type":1,"ipAddress":"0.0.0.0","port":502}},"children":{"networkItem":{"type":1,)"
                             R"("self":{"name":"g","protocol":1},"children":{"mbusSlaveDeviceList":[)" + device + "]}}}}]}}}}";
    const auto read = QuorvaneServer::readProjectJson(json::parse(text));
    ASSERT_TRUE(read);
    const auto& gateway = std::get<Mbus::Slave::Gateway::Config>((*read)[0].item);
    ASSERT_EQ(gateway.devices.size(), 1u);
    // The number is kept as read and not corrected to device, so code that handles a gateway's
    // devices cannot rely on this field.
    EXPECT_EQ(gateway.devices[0].type, Mbus::Slave::NetworkItemType::gateway);
    EXPECT_EQ(gateway.devices[0].slaveAddress, 2);
}
