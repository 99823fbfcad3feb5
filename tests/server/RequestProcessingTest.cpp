// Request processing of the server: for every kind of request, the checks and their codes, the
// data replies, the saves of the project and the notifications of the configuration sessions.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <boost/json.hpp>

#include <optional>
#include <thread>

#include "model/ProjectTree.h"
#include "tests/server/ServerFixture.h"

namespace {

using namespace ServerTestSupport;
using namespace ChannelTestSupport;
using namespace std::chrono_literals;
namespace RI = Common::ReceiveItem;
namespace json = boost::json;

// Requests carry kClient and notifications go to kSession. Because the two differ, run can check
// the answer and the announcement of one request separately.
constexpr Common::ConnectionId kSession = 900;
constexpr Common::ConnectionId kClient = 17;

// The prefixes are the leading digits of the addresses used below: with 4 for holding registers,
// 400010 means holding address 10, which is where the register test reads its value back.
HM::ModbusBlockList blockList(std::vector<Mbus::Slave::Device::Mapping::Block> blocks)
{
    HM::ModbusBlockList list;
    list.modbusBlockList = std::move(blocks);
    list.prefixCoil = 0;
    list.prefixDiscreteInput = 1;
    list.prefixAnalogInput = 3;
    list.prefixHolding = 4;
    return list;
}

constexpr auto kHolding = Mbus::Slave::Device::RegisterType::holdingRegister;

HM::TypedValue int16Value(std::int16_t value)
{
    HM::TypedValueInt16 typed;
    typed.value = value;
    return typed;
}

RequestPtr postItems(std::vector<HM::NetworkItem> items)
{
    return std::make_unique<RI::PostNetworkItems>(kClient, std::make_unique<HM::NetworkItemList>(listOf(std::move(items))));
}

RequestPtr putItem(int id, HM::NetworkItem item)
{
    return withId<RI::PutNetworkItem>(kClient, id, std::make_unique<HM::NetworkItem>(std::move(item)));
}

RequestPtr putBlocks(int id, HM::ModbusBlockList blocks)
{
    return withId<RI::PutModbusBlockList>(kClient, id, std::make_unique<HM::ModbusBlockList>(std::move(blocks)));
}

RequestPtr putRegisters(int id, std::vector<HM::RegisterList> lists)
{
    return withId<RI::PutRegisterList>(kClient, id, std::make_unique<std::vector<HM::RegisterList>>(std::move(lists)));
}

// Posts a list of one tag without an identifier, since the server assigns it; a test that needs it
// afterwards asks firstTagId or counts on the first tag of a fresh device being 1.
RequestPtr postTag(int id, const std::string& name, std::uint64_t address)
{
    HM::TagConfig tag;
    tag.name = name;
    tag.dataType = Mbus::Slave::Device::Tag::DataType::int16;
    tag.startingAddress = address;
    tag.initialValue = int16Value(3);
    auto list = std::make_unique<HM::TagConfigList>();
    list->tagConfigList.push_back(tag);
    return withId<RI::PostTagConfigList>(kClient, id, std::move(list));
}

// The initial value 4 differs from the 3 of postTag, so a change alters the tag even where name
// and address stay the same.
RequestPtr putTag(int id, int tagId, const std::string& name, std::uint64_t address)
{
    HM::TagConfigWithID tag;
    tag.id = tagId;
    tag.name = name;
    tag.dataType = Mbus::Slave::Device::Tag::DataType::int16;
    tag.startingAddress = address;
    tag.initialValue = int16Value(4);
    auto list = std::make_unique<HM::TagConfigWithIDList>();
    list->tagConfigWithIDList.push_back(tag);
    return withId<RI::PutTagConfigList>(kClient, id, std::move(list));
}

RequestPtr deleteTags(int id, HM::TagIdList ids)
{
    return withId<RI::DeleteTagConfigList>(kClient, id, std::make_unique<HM::TagIdList>(std::move(ids)));
}

RequestPtr putProject(Mbus::Slave::Thread::ConfigList records)
{
    return std::make_unique<RI::PutQuorvaneServerConfigProject>(
        kClient, std::make_unique<Mbus::Slave::Thread::ConfigList>(std::move(records)));
}

RequestPtr putTagValue(int id, int tagId, std::int16_t value)
{
    auto list = std::make_unique<HM::TagIDValuePairList>();
    list->tagValueList.push_back({tagId, int16Value(value)});
    return withId<RI::PutTagValueList>(kClient, id, std::move(list));
}

// A kind that no request of the router has.
class UnknownRequest final : public RI::ReceiveItem {
public:
    using ReceiveItem::ReceiveItem;
    int getEndpointOperationID() const override { return 42; }
    int getHTTPMethod() const override { return RI::httpGet; }
};

struct Notification {
    int kind;
    std::vector<std::string> parameters;
};

struct Case {
    const char* name;
    // A function instead of a finished request, because it is called when the case's turn comes. A
    // case such as "tag changed" can thus look up the tag that an earlier case posted, and a
    // request can be built a second time after the server has consumed the first.
    std::function<RequestPtr()> request;
    // A result reply with this code, or (when empty) a data reply that `data` checks.
    std::optional<int> code = {};
    // Has to be set when code is empty: run calls it without a check, and calling an empty
    // std::function throws.
    std::function<void(const json::value&)> data = {};
    bool saved = false;
    // Left empty, it is an expectation too: run then fails the case if the configuration session
    // receives a message.
    std::optional<Notification> notified = {};
    int httpStatus = 200;
};

class RequestProcessingTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        pumpPort = freePort();
        gatePort = freePort();
        newPort = freePort();
        // Identifiers: Pump 1, Gate 2, Unit1 3, Unit2 4.
        network = {
            deviceThread(device("Pump"), tcpChannel(pumpPort)),
            gatewayThread("Gate", tcpChannel(gatePort),
                          {device("Unit1", DeviceProtocol::modbusRTU, 1), device("Unit2", DeviceProtocol::modbusRTU, 2)}),
        };
        // The configuration session opens after the start, on the running server, so that the
        // notifications which run and the other tests look for have a receiver.
        startWith(network);
        openConfigSession(kSession);
    }

    // A fresh server on the fixture's network.
    void startAgain()
    {
        // The old server is destroyed first, so that whatever it records while ending is wiped by
        // the reset after it and does not show up among the messages of the new one. The project
        // path is cleared with remove_all because a test may have put a folder there.
        server.reset();
        FakeWeb::reset();
        fs::remove_all(projectPath());
        startWith(network);
        openConfigSession(kSession);
    }

    Mbus::Slave::Thread::ConfigList saved() const
    {
        // A new Configurator reads the file each time, so the result is what is on disk,
        // independent of what the running server holds in memory.
        return QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig();
    }

    // What a client reads of the network's configuration, and what the threads hold.
    struct View {
        Mbus::Slave::Thread::ConfigList records;
        std::vector<std::string> items;
        std::vector<std::string> tags;
        // Counted apart from the records, since a deleted item drops out of the configuration at
        // once while its thread stays in the list until the reaping.
        std::size_t threads = 0;
        std::size_t sessions = 0;
        // Compares member by member, so a difference in a single item, tag list or session count
        // makes two views unequal.
        bool operator==(const View&) const = default;
    };

    View view()
    {
        View v;
        Mbus::Slave::ThreadList::ThreadList& list = *server->getThreadList();
        v.records = list.getConfig();
        // Identifiers are probed one by one, and a second value of -1 marks one that nothing has.
        // The range covers the fixture's 1 to 4 and the 5 and 6 that the largest post adds; a test
        // that creates items beyond 8 has to raise the limit, or they go unnoticed here.
        for (int id = 1; id <= 8; ++id) {
            if (list.findThread(id).second == -1)
                continue;
            v.items.push_back(list.getNetworkItem(id));
            // A gateway yields null here: it contributes its item text but has neither tags nor
            // sessions of its own.
            if (Mbus::Slave::Device::Device* device = list.findDeviceOrNull(id)) {
                v.tags.push_back(list.getTagConfigList(id));
                v.sessions += device->sessionCount();
            }
        }
        v.threads = list.getThreads().size();
        return v;
    }

    // A deleted item leaves the network at the reaping after it, which the first request armed
    // one interval ahead. On a slow machine the cases before a deletion can outlast that interval,
    // so the reaping would fall inside the deletion's own step: let the pending one pass first.
    void letPendingReapingPass()
    {
        std::this_thread::sleep_for(QuorvaneServer::QuorvaneServer::kReapingInterval + std::chrono::milliseconds(100));
        server->step();
        // Drops what this step sent, so that it is not taken for a message of the deletion that
        // follows.
        FakeWeb::takeSent();
    }

    json::value item(int id) { return json::parse(server->getThreadList()->getNetworkItem(id)); }

    // The device must have a tag already: at(0) throws on an empty array, which would end the test
    // with an exception instead of a failed expectation.
    int firstTagId(int device)
    {
        return json::parse(server->getThreadList()->getTagConfigList(device))
            .at("tagConfigWithIDList")
            .as_array()
            .at(0)
            .at("id")
            .to_number<int>();
    }

    // Carries out the cases in order on one server, so the effects add up and a later case may
    // build on an earlier one. For each it checks the single answer, whether the project file was
    // written and what the configuration session was told.
    void run(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // With the file gone beforehand, its existence after the request shows that this very
            // case saved.
            fs::remove(projectPath());
            // No heartbeat comes between.
            server->getStopwatch().reset();
            const std::vector<FakeWeb::Sent> sent = carryOut(c.request());

            const auto replies = httpReplies(sent);
            // A failed ASSERT returns from run, so the remaining cases are skipped, yet the
            // calling test goes on with the lines after its run call.
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].connection, kClient);
            EXPECT_EQ(replies[0].httpStatus, c.httpStatus);
            if (c.code) {
                // The whole serialized body is compared, so the text that belongs to the code is
                // checked along with the number.
                EXPECT_EQ(replies[0].body, json::serialize(json::value_from(HM::ApiResult::fromCode(*c.code))));
            } else {
                c.data(json::parse(replies[0].body));
            }
            EXPECT_EQ(fs::exists(projectPath()), c.saved);

            const auto messages = messagesTo(sent, kSession);
            if (c.notified) {
                ASSERT_EQ(messages.size(), 1u);
                EXPECT_EQ(messages[0].at("type").to_number<int>(), 0);
                // The kind in the message is that of the request which made the change, for
                // example 6 for the put of an item, with the identifier as text in the parameters.
                EXPECT_EQ(messages[0].at("endpointOperationID").to_number<int>(), c.notified->kind);
                EXPECT_EQ(json::value_to<std::vector<std::string>>(messages[0].at("endpointParameters")),
                          c.notified->parameters);
                // Saved and announced before the answer.
                EXPECT_EQ(sent.back().kind, FakeWeb::Sent::Kind::http);
            } else {
                EXPECT_TRUE(messages.empty());
            }
        }
    }

    std::uint16_t pumpPort = 0;
    std::uint16_t gatePort = 0;
    // A free port that the fixture's network does not use, kept for the items and projects that
    // tests add or move there.
    std::uint16_t newPort = 0;
    // Stays unchanged after SetUp, which lets startAgain build an equal network with the same
    // identifiers.
    Mbus::Slave::Thread::ConfigList network;
};

TEST_F(RequestProcessingTest, ChecksAnswerTheirCodesAndChangeNothing)
{
    // Both blocks cover holding registers and the second begins at 5, within the first, so the
    // list is refused with 15, on a direct device as well as behind a gateway.
    const auto overlapping = blockList({{1, 10, kHolding, 0}, {5, 10, kHolding, 0}});
    const auto valid = blockList({{1, 100, kHolding, 0}});
    // The cases leave saved and notified at their defaults, so each also demands that no file
    // appears and the session hears nothing. The names "PUMP", "gate" and "unit2" differ from the
    // existing ones only in case and still clash: with 23 at the top level, with 27 among the
    // devices of one gateway. A target that does not exist gives 10, whereas a gateway asked for
    // blocks, registers or tags gives 6.
    run({
        {"item that nothing has", [] { return std::make_unique<RI::GetNetworkItem>(kClient, 99); }, 10},
        {"post of nothing", [] { return postItems({}); }, 18},
        {"post of a name in use", [] { return postItems({tcpDeviceItem("PUMP", tcpChannel(freePort()))}); }, 23},
        {"post of an address in use", [&] { return postItems({tcpDeviceItem("Other", tcpChannel(pumpPort))}); }, 24},
        {"post behind no gateway", [] { return postItems({rtuDeviceItem("X", behind(99), 9)}); }, 8},
        {"post behind a device", [] { return postItems({rtuDeviceItem("X", behind(1), 9)}); }, 14},
        {"post of a slave address in use", [] { return postItems({rtuDeviceItem("X", behind(2), 1)}); }, 26},
        {"put of an item that nothing has", [&] { return putItem(99, tcpDeviceItem("Pump", tcpChannel(pumpPort))); }, 10},
        {"put of a name in use", [&] { return putItem(1, tcpDeviceItem("gate", tcpChannel(pumpPort))); }, 23},
        {"put of an address in use", [&] { return putItem(1, tcpDeviceItem("Pump", tcpChannel(gatePort))); }, 24},
        {"put of a device as a gateway", [&] { return putItem(1, gatewayItem("Pump", tcpChannel(pumpPort))); }, 11},
        {"put of a device of another protocol", [&] { return putItem(1, rtuDeviceItem("Pump", tcpChannel(pumpPort), 1)); }, 11},
        {"put of a device onto a serial channel", [] { return putItem(1, tcpDeviceItem("Pump", serialChannel("/dev/ttyQV9"))); }, 12},
        {"put of a device as a serial device of another protocol",
         [] { return putItem(1, rtuDeviceItem("Pump", serialChannel("/dev/ttyQV9", 3), 1)); }, 12},
        {"put of a gateway as a serial device", [] { return putItem(2, rtuDeviceItem("Gate", serialChannel("/dev/ttyQV9"), 1)); }, 12},
        {"put of a gateway as a device", [&] { return putItem(2, tcpDeviceItem("Gate", tcpChannel(gatePort))); }, 11},
        {"put of a gateway's device as a gateway", [] { return putItem(3, gatewayItem("Unit1", behind(2))); }, 11},
        {"put of a gateway's device onto a channel", [] { return putItem(3, rtuDeviceItem("Unit1", tcpChannel(freePort()), 1)); }, 12},
        {"put of a gateway's device as a gateway on a channel", [] { return putItem(3, gatewayItem("Unit1", tcpChannel(freePort()))); }, 12},
        {"put of a gateway's device of another protocol", [] { return putItem(3, asciiDeviceItem("Unit1", behind(2), 1)); }, 11},
        {"put of a gateway's device at a slave address in use", [] { return putItem(3, rtuDeviceItem("Unit1", behind(2), 2)); }, 26},
        {"put of a gateway's device with a name in use", [] { return putItem(3, rtuDeviceItem("unit2", behind(2), 1)); }, 27},
        {"delete of an item that nothing has", [] { return withId<RI::DeleteNetworkItem>(kClient, 99); }, 10},
        {"blocks of an item that nothing has", [] { return std::make_unique<RI::GetModbusBlockList>(kClient, 99); }, 10},
        {"blocks of a gateway", [] { return std::make_unique<RI::GetModbusBlockList>(kClient, 2); }, 6},
        {"overlapping blocks", [&] { return putBlocks(1, overlapping); }, 15},
        {"overlapping blocks behind a gateway", [&] { return putBlocks(3, overlapping); }, 15},
        {"blocks for a gateway", [&] { return putBlocks(2, valid); }, 6},
        {"registers of a gateway", [] { return putRegisters(2, {}); }, 6},
        {"registers of an item that nothing has", [] { return putRegisters(99, {}); }, 10},
        {"tags of a gateway", [] { return withId<RI::GetTagConfigList>(kClient, 2); }, 6},
        {"tag posted to an item that nothing has", [] { return postTag(99, "T", 400001); }, 10},
        {"change of a tag that does not exist", [] { return putTag(1, 77, "T", 400001); }, 16},
        {"delete of a tag that does not exist", [] { return deleteTags(1, {77}); }, 16},
        {"value of a tag that does not exist", [] { return putTagValue(1, 77, 5); }, 16},
        {"tag value for a gateway", [] { return putTagValue(2, 77, 5); }, 6},
    });

    // The refused changes left every item as it was.
    EXPECT_EQ(item(1).at("name"), "Pump");
    EXPECT_EQ(item(1).at("channel").at("port").to_number<int>(), pumpPort);
    EXPECT_EQ(item(2).at("name"), "Gate");
    EXPECT_EQ(item(3).at("name"), "Unit1");
    EXPECT_EQ(item(3).at("slaveAddress").to_number<int>(), 1);
    // A device behind a gateway reports channel type 0; the refused moves of Unit1 onto a TCP
    // channel would have changed it.
    EXPECT_EQ(item(3).at("channel").at("type").to_number<int>(), 0);
    // Four items but two threads: Unit1 and Unit2 live in the thread of their gateway.
    EXPECT_EQ(server->getThreadList()->getThreads().size(), 2u);
}

TEST_F(RequestProcessingTest, DataRepliesCarryTheirBodies)
{
    run({
        {"version", [] { return std::make_unique<RI::GetVersion>(kClient); }, std::nullopt,
         [](const json::value& body) { EXPECT_EQ(json::serialize(body), R"({"major":1,"minor":0,"patch":1})"); }},
        {"network status", [] { return std::make_unique<RI::GetNetwork>(kClient); }, std::nullopt,
         [](const json::value& body) {
             const auto& list = body.at("list").as_array();
             // The ASSERT leaves just this lambda, which is enough to keep the indexing below from
             // running past a shorter list.
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0].at("name"), "Pump");
             EXPECT_EQ(list[1].at("name"), "Gate");
         }},
        {"item", [] { return std::make_unique<RI::GetNetworkItem>(kClient, 3); }, std::nullopt,
         [](const json::value& body) {
             EXPECT_EQ(body.at("name"), "Unit1");
             EXPECT_EQ(body.at("channel").at("parentGatewayId").to_number<int>(), 2);
         }},
        {"blocks behind a gateway", [] { return std::make_unique<RI::GetModbusBlockList>(kClient, 4); }, std::nullopt,
         [](const json::value& body) { EXPECT_EQ(body.at("modbusBlockList").as_array().size(), 4u); }},
        {"tags", [] { return withId<RI::GetTagConfigList>(kClient, 1); }, std::nullopt,
         [](const json::value& body) { EXPECT_TRUE(body.at("tagConfigWithIDList").as_array().empty()); }},
        {"project", [] { return std::make_unique<RI::GetQuorvaneServerConfigProject>(kClient); }, std::nullopt,
         [&](const json::value& body) {
             // Reading the reply back with the project reader and comparing it with the live
             // configuration shows that a client can return the project without loss. The size is
             // 2 because the gateway's record contains its devices.
             const auto records = QuorvaneServer::readProjectJson(body);
             ASSERT_TRUE(records);
             EXPECT_EQ(*records, server->getThreadList()->getConfig());
             EXPECT_EQ(records->size(), 2u);
         }},
    });
}

TEST_F(RequestProcessingTest, ChangesAreSavedAndAnnouncedAsTheirKindSays)
{
    // Both blocks start at 1 but have different register types, so they do not overlap and the
    // list is accepted, unlike the two holding blocks that answer 15.
    const auto blocks = blockList({{1, 100, kHolding, 0}, {1, 16, Mbus::Slave::Device::RegisterType::coil, 0}});
    HM::RegisterList registers;
    registers.startingAddress = 400010;
    registers.registerType = kHolding;
    registers.values = {7, 8};
    // The order matters: the tag cases find the tag left by the case before, and the post creates
    // items 5 (New) and 6 (Unit3), of which the last case deletes 5. Values of tags and registers
    // are not part of the saved project, hence false for them. The deletion saves but expects no
    // notification, as that follows at the reaping.
    run({
        {"tag posted", [] { return postTag(1, "Level", 400020); }, 0, {}, true},
        {"tag value", [&] { return putTagValue(1, firstTagId(1), 9); }, 0, {}, false},
        {"tag changed", [&] { return putTag(1, firstTagId(1), "Level2", 400030); }, 0, {}, true},
        {"tag deleted", [&] { return deleteTags(1, {firstTagId(1)}); }, 0, {}, true},
        {"tag behind a gateway", [] { return postTag(4, "Speed", 400001); }, 0, {}, true},
        {"blocks", [&] { return putBlocks(1, blocks); }, 0, {}, true, Notification{9, {"1"}}},
        {"register values", [&] { return putRegisters(1, {registers}); }, 0, {}, false},
        {"item", [&] { return putItem(1, tcpDeviceItem("Pump2", tcpChannel(pumpPort))); }, 0, {}, true,
         Notification{6, {"1"}}},
        {"gateway's device", [] { return putItem(3, rtuDeviceItem("Unit1b", behind(2), 7)); }, 0, {}, true,
         Notification{6, {"3"}}},
        {"gateway", [&] { return putItem(2, gatewayItem("Gate2", tcpChannel(gatePort))); }, 0, {}, true,
         Notification{6, {"2"}}},
        {"post", [&] { return postItems({tcpDeviceItem("New", tcpChannel(newPort)), rtuDeviceItem("Unit3", behind(2), 3)}); },
         0, {}, true, Notification{4, {}}},
        {"delete",
         [&] {
             // Runs while the request is being built, that is after run has removed the project
             // file and before the deletion is carried out.
             letPendingReapingPass();
             return withId<RI::DeleteNetworkItem>(kClient, 5);
         },
         0, {}, true},
    });

    EXPECT_EQ(item(1).at("name"), "Pump2");
    EXPECT_EQ(item(3).at("slaveAddress").to_number<int>(), 7);
    EXPECT_EQ(item(2).at("name"), "Gate2");
    EXPECT_EQ(json::parse(server->getThreadList()->getModbusBlockList(1)).at("modbusBlockList").as_array().size(), 2u);
    std::uint8_t bytes[4] = {};
    // The value was written to 400010, so it is read at holding address 10.
    server->getThreadList()->findThread(1).first->findDevice(1).readMemory(kHolding, 10, 2, bytes);
    // The shift binds tighter than the or, so bytes[0] is taken as the high byte. The expected 7
    // << 8 is 1792, meaning that the 7 lies in bytes[0] and a zero in bytes[1].
    EXPECT_EQ(bytes[1] | bytes[0] << 8, 7 << 8);  // REST values pass through the device's byte order
    // Pump, Gate and New: the deleted New still has its thread, because the reaping has not come
    // yet.
    ASSERT_EQ(server->getThreadList()->getThreads().size(), 3u);
    EXPECT_TRUE(server->getThreadList()->findThread(6).first->holdsGateway());  // Unit3 behind Gate
    // What was saved last is the network as it runs.
    fs::remove(projectPath());
    // A small change to one tag has to write the complete network, including the changes of the
    // earlier cases, into the file that was just removed.
    carryOut(postTag(1, "Again", 400002));
    EXPECT_EQ(QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig(),
              server->getThreadList()->getConfig());
}

TEST_F(RequestProcessingTest, SerialChannelTypesAreCarriedAlike)
{
    ASSERT_EQ(resultCode(httpReplies(carryOut(postItems({rtuDeviceItem("Line", serialChannel("/dev/ttyQV8"), 4)})))[0]), 0);
    // A posted item gets its thread at the end of the list, so the last one tells the identifier
    // the server chose.
    const int line = server->getThreadList()->getThreads().back().getItemId();
    // Each put changes the type left by the one before, and the final 3 returns to a type already
    // used, so the change is shown to work in both directions.
    for (const int type : {3, 4, 2, 3}) {
        SCOPED_TRACE(type);
        const auto replies = httpReplies(carryOut(putItem(line, rtuDeviceItem("Line", serialChannel("/dev/ttyQV8", type), 4))));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(resultCode(replies[0]), 0);
        EXPECT_EQ(item(line).at("channel").at("type").to_number<int>(), type);
        const auto saved = QuorvaneServer::Configurator(parameters.globalConfigPath, projectPath()).getNetworkConfig();
        // Pump, Gate and Line, in that order, which makes index 2 the serial device.
        ASSERT_EQ(saved.size(), 3u);
        EXPECT_EQ(static_cast<int>(HM::getChannelType(saved[2].channel)), type);
    }
}

TEST_F(RequestProcessingTest, ADeletedItemIsNoLongerPartOfTheProjectAClientReadsOrSaves)
{
    // Live sessions keep both items in memory.
    carryOut(withId<RI::GetRegisterListSession>(700, 1));
    // Unit1 is one of two devices in its gateway's thread, so this covers a deletion inside a
    // thread that goes on, next to that of Pump, which has a thread to itself.
    carryOut(withId<RI::GetRegisterListSession>(701, 3));
    for (const int id : {1, 3})
        ASSERT_EQ(resultCode(httpReplies(carryOut(withId<RI::DeleteNetworkItem>(kClient, id)))[0]), 0);
    // The count is unchanged although Pump was deleted; that makes the following checks
    // meaningful, since the item is still in memory while the project must already omit it.
    ASSERT_EQ(server->getThreadList()->getThreads().size(), 2u);

    const auto replies = httpReplies(carryOut(std::make_unique<RI::GetQuorvaneServerConfigProject>(kClient)));
    ASSERT_EQ(replies.size(), 1u);
    const auto project = QuorvaneServer::readProjectJson(json::parse(replies[0].body));
    ASSERT_TRUE(project);
    // Pump's record is gone entirely, while Gate's stays with Unit2 as its remaining device.
    const Mbus::Slave::Thread::ConfigList expected = {
        gatewayThread("Gate", tcpChannel(gatePort), {device("Unit2", DeviceProtocol::modbusRTU, 2)})};
    EXPECT_EQ(*project, expected);
    EXPECT_EQ(saved(), expected);

    // Another change saves the network without them, and the project put back brings none back.
    carryOut(postTag(4, "Speed", 400001));
    EXPECT_EQ(saved().size(), 1u);
    EXPECT_EQ(resultCode(httpReplies(carryOut(putProject(*project)))[0]), 0);
    EXPECT_EQ(server->getThreadList()->getConfig().size(), 1u);
    // A second value of -1 means that no item has the identifier, so the project put did not
    // revive Unit1.
    EXPECT_EQ(server->getThreadList()->findThread(3).second, -1);
}

// Each change runs on a fresh server, first with the project path blocked and then again with the
// path free. The first attempt must answer with the failure and leave the view equal to the one
// taken before; the second must succeed, which it could not if the first had left something
// behind, such as a name or port already in use.
TEST_F(RequestProcessingTest, ASaveThatFailsChangesNothingAndTheSameRequestSucceedsAfter)
{
    constexpr Common::ConnectionId kLive = 700;
    struct Change {
        const char* name;
        std::function<RequestPtr()> request;
    };
    // The items 1 to 4 are those of the fixture, and tag 1 on device 4 is the one posted at the
    // start of each round, so "tag changed" and "tag deleted" have something to act on.
    const std::vector<Change> changes = {
        {"post", [&] { return postItems({tcpDeviceItem("New", tcpChannel(newPort)), rtuDeviceItem("Unit3", behind(2), 3)}); }},
        {"put of a device", [&] { return putItem(1, tcpDeviceItem("Pump2", tcpChannel(newPort))); }},
        {"put of a gateway", [&] { return putItem(2, gatewayItem("Gate2", tcpChannel(gatePort))); }},
        {"put of a gateway's device", [] { return putItem(3, rtuDeviceItem("Unit1b", behind(2), 7)); }},
        {"delete of a device", [] { return withId<RI::DeleteNetworkItem>(kClient, 1); }},
        {"delete of a gateway", [] { return withId<RI::DeleteNetworkItem>(kClient, 2); }},
        {"delete of a gateway's device", [] { return withId<RI::DeleteNetworkItem>(kClient, 4); }},
        {"blocks", [] { return putBlocks(4, blockList({{1, 100, kHolding, 0}})); }},
        {"tag posted", [] { return postTag(1, "Level", 400020); }},
        {"tag changed", [] { return putTag(4, 1, "Speed2", 400030); }},
        {"tag deleted", [] { return deleteTags(4, {1}); }},
        {"project", [&] { return putProject({deviceThread(device("Other"), tcpChannel(newPort))}); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        startAgain();
        ASSERT_EQ(resultCode(httpReplies(carryOut(postTag(4, "Speed", 400001)))[0]), 0);
        // The live sessions are part of the comparison: a device that was replaced or closed
        // before the failed save would lose its session, which shows in the session count or as a
        // closed connection.
        for (const int id : {1, 4})
            carryOut(withId<RI::GetRegisterListSession>(kLive, id));
        // Taken after the tag and the sessions are in place, since these belong to the state that
        // the failed request has to preserve.
        const View before = view();
        const auto file = saved();

        // A folder where the project file belongs: the save fails, whoever runs the test.
        fs::remove(projectPath());
        // The folder inside makes the one at the project path non-empty, so it can be neither
        // opened as a file, nor replaced by a rename, nor deleted with a plain remove.
        fs::create_directories(projectPath() / "in-the-way");
        ::testing::internal::CaptureStderr();
        auto sent = carryOut(change.request());
        ::testing::internal::GetCapturedStderr();
        auto replies = httpReplies(sent);
        ASSERT_EQ(replies.size(), 1u);
        // A failed save also changes the HTTP status to 400, unlike the refusals in the table of
        // checks, which carry their code in a reply with status 200.
        EXPECT_EQ(replies[0].httpStatus, 400);
        EXPECT_EQ(resultCode(replies[0]), 13);
        EXPECT_EQ(view(), before);
        EXPECT_FALSE(closed(sent, kLive));
        // Only a project put announces itself before it starts.
        EXPECT_EQ(messagesTo(sent, kSession).size(), std::string(change.name) == "project" ? 1u : 0u);

        // The folder has contents, so remove_all is needed here; fs::remove would throw.
        fs::remove_all(projectPath());
        // Builds the request anew, because the first object was handed over to the server.
        replies = httpReplies(carryOut(change.request()));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(resultCode(replies[0]), 0);
        // Guards against a request that answers 0 without doing anything, which would also have
        // passed the comparison after the failure.
        EXPECT_NE(view(), before);
        EXPECT_EQ(saved(), server->getThreadList()->getConfig());
        EXPECT_NE(saved(), file);
    }
}

TEST_F(RequestProcessingTest, AKindOutsideTheTableIsDroppedWithoutAnAnswer)
{
    // The kind is 42, and the expectation covers everything recorded: no reply, no notification
    // and no closed connection.
    const auto sent = carryOut(std::make_unique<UnknownRequest>(kClient));
    EXPECT_TRUE(sent.empty());
    // The server goes on.
    EXPECT_EQ(httpReplies(carryOut(std::make_unique<RI::GetVersion>(kClient))).size(), 1u);
}

// Follows one connection through refused and accepted sessions. Identifier 99 belongs to nothing
// and 2 is the gateway, so both kinds of session must be refused there, with the close of the
// WebSocket as the sole sign to the client.
TEST_F(RequestProcessingTest, LiveSessionsOpenOnDevicesOnlyAndAreFedTheirUpdates)
{
    constexpr Common::ConnectionId kLive = 700;
    // No device: the WebSocket is closed and no HTTP reply goes out.
    const std::vector<std::function<RequestPtr()>> refused = {
        [] { return withId<RI::GetRegisterListSession>(kLive, 99); },
        [] { return withId<RI::GetRegisterListSession>(kLive, 2); },
        [] { return withId<RI::GetTagListSession>(kLive, 99); },
        [] { return withId<RI::GetTagListSession>(kLive, 2); },
    };
    for (const auto& request : refused) {
        const auto sent = carryOut(request());
        EXPECT_TRUE(httpReplies(sent).empty());
        EXPECT_TRUE(closed(sent, kLive));
    }

    // Open: the snapshot reaches the session's WebSocket, one message per task.
    auto sent = carryOut(withId<RI::GetRegisterListSession>(kLive, 3));
    EXPECT_TRUE(httpReplies(sent).empty());
    EXPECT_FALSE(closed(sent, kLive));
    const auto snapshot = messagesTo(sent, kLive);
    ASSERT_FALSE(snapshot.empty());
    EXPECT_EQ(snapshot[0].at("messageSequence").to_number<int>(), 0);

    // A write of the device's registers reaches it too, numbered on.
    HM::RegisterList registers;
    registers.startingAddress = 400005;
    registers.registerType = kHolding;
    registers.values = {1};
    sent = carryOut(putRegisters(3, {registers}));
    const auto updates = messagesTo(sent, kLive);
    ASSERT_EQ(updates.size(), 1u);
    // Numbering starts at 0 and continues from the snapshot into the updates: after a snapshot of
    // three messages, numbered 0 to 2, the update carries 3.
    EXPECT_EQ(updates[0].at("messageSequence").to_number<std::size_t>(), snapshot.size());

    // A second session of the same connection on the device is refused: its WebSocket closes.
    sent = carryOut(withId<RI::GetRegisterListSession>(kLive, 3));
    EXPECT_TRUE(httpReplies(sent).empty());
    EXPECT_TRUE(closed(sent, kLive));

    // A tag session opens on a device behind the gateway.
    sent = carryOut(withId<RI::GetTagListSession>(801, 4));
    EXPECT_FALSE(closed(sent, 801));
    // Looks the session up in the device itself, since an open WebSocket alone would not prove
    // that the device feeds it.
    EXPECT_TRUE(server->getThreadList()->findThread(4).first->findDevice(4).hasSession(801));
}

// Follows a deletion through its two stages. The request saves, closes the live session and
// answers at once; the item leaves memory later, after the session's end has been reported, and
// that reaping saves and announces a single time. The last part shows that a reaping with nothing
// to remove stays silent.
TEST_F(RequestProcessingTest, DeleteClosesTheLiveSessionsAndTheReapingSavesAndAnnouncesOnce)
{
    carryOut(withId<RI::GetRegisterListSession>(700, 1));
    fs::remove(projectPath());
    auto sent = carryOut(withId<RI::DeleteNetworkItem>(kClient, 1));
    ASSERT_EQ(httpReplies(sent).size(), 1u);
    EXPECT_EQ(resultCode(httpReplies(sent)[0]), 0);
    EXPECT_TRUE(closed(sent, 700));
    EXPECT_TRUE(messagesTo(sent, kSession).empty());
    // On disk before the answer; in memory until the session has drained.
    EXPECT_EQ(saved(), server->getThreadList()->getConfig());
    EXPECT_EQ(saved().size(), 1u);
    // The file already lacks the item while the thread list still finds it, which is the state
    // between the two stages.
    EXPECT_NE(server->getThreadList()->findThread(1).second, -1);
    fs::remove(projectPath());

    // The browser's close of the session arrives as the web-server thread reports it; the loop,
    // waiting as the service's does, reaps once the reaping is due.
    post(Task(TaskVerb::closeListSession, {Thread::Task::Parameter(std::uint64_t{700})}));
    // No stop is ever requested through it, so waitForNextEvent cannot return because of a stop.
    std::stop_source neverStopped;
    int saves = 0;
    const auto runLoopOnce = [&] {
        server->step();
        if (fs::exists(projectPath())) {
            // Counting and removing the file at once makes a second save visible, as the file
            // would have to appear again.
            ++saves;
            fs::remove(projectPath());
        }
        server->waitForNextEvent(neverStopped.get_token());
    };
    EXPECT_TRUE(eventually([&] {
        runLoopOnce();
        return saves > 0;
    }, 30s));
    // Nothing awaits reaping any more: the loop's next deadline is the heartbeat, and a step
    // meanwhile saves nothing again.
    server->getStopwatch().reset();
    // More than two seconds ahead rules out a pending reaping, which would be due sooner, as the
    // check after the version request below shows.
    EXPECT_GT(server->nextDeadline(), std::chrono::steady_clock::now() + 2s);
    server->step();
    EXPECT_FALSE(fs::exists(projectPath()));
    const std::vector<FakeWeb::Sent> reaped = FakeWeb::takeSent();
    EXPECT_EQ(saves, 1);
    const auto messages = messagesTo(reaped, kSession);
    ASSERT_EQ(messages.size(), 1u);
    // The announcement comes under kind 7 with an empty parameter list, so it does not say which
    // item went, whereas that of a put carries the identifier.
    EXPECT_EQ(messages[0].at("endpointOperationID").to_number<int>(), 7);
    EXPECT_TRUE(messages[0].at("endpointParameters").as_array().empty());
    ASSERT_EQ(server->getThreadList()->getThreads().size(), 1u);
    EXPECT_EQ(server->getThreadList()->findThread(1).second, -1);

    // A reaping that finds nothing writes nothing and sends nothing: a request arms it, and it
    // runs once due.
    server->getStopwatch().reset();
    carryOut(std::make_unique<RI::GetVersion>(kClient));
    // Read before the loop runs, because the deadline moves on once the reaping has passed.
    const auto due = server->nextDeadline();
    EXPECT_LT(due, std::chrono::steady_clock::now() + 2s);
    EXPECT_TRUE(eventually([&] {
        server->step();
        server->waitForNextEvent(neverStopped.get_token());
        return std::chrono::steady_clock::now() > due;
    }, 30s));
    // The loop may have ended its last step just before the due time, so one more step after it
    // makes sure that the reaping had its turn.
    server->step();
    EXPECT_FALSE(fs::exists(projectPath()));
    EXPECT_TRUE(messagesTo(FakeWeb::takeSent(), kSession).empty());
    server->getStopwatch().reset();
    // The idle reaping did not arm another one: the next deadline is again far off.
    EXPECT_GT(server->nextDeadline(), std::chrono::steady_clock::now() + 2s);
}

}  // namespace
