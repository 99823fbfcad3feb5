/*
 * Exercises a list of Modbus channel threads: building it from records, checking and applying
 * posted, replaced and deleted items, and reading its status and sessions. The tests build a
 * network through the fixture and then address items by the identifiers dealt out in record order,
 * a gateway before its devices. Positions in the list are a separate numbering that counts
 * threads. Deletion takes two steps: deleteNetworkItem marks the item and reports its open
 * sessions, and pruneDeleted takes out what no session holds back. Tests that start threads call
 * stopAll before they return.
 */
#include "modbus/ThreadList.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "modbus/Gateway.h"
#include "tests/modbus/channels/NetworkFixture.h"

namespace {

using namespace ChannelTestSupport;
using namespace std::chrono_literals;
using Mbus::Slave::ThreadList::ThreadList;
using Mbus::Slave::ThreadList::ThreadListException;
namespace Thread = Mbus::Slave::Thread;

// Gives the code of the E that f throws, or -1 when f returns normally. Types derived from E are
// caught too; an exception of an unrelated type escapes and fails the test, so the type is checked
// along with the code.
template <typename E, typename F>
int codeOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.code;
    }
    return -1;
}

// Reads one holding register of a unit over Modbus TCP; -1 when the channel does not answer
// within the timeout. Under sanitizers and load an answer can take seconds; a check that expects
// no answer can use a short one, as load only delays answers.
int readHolding(std::uint16_t port, int unit, int address, int timeoutSeconds = 10) {
    modbus_t* master = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(master, unit);
    modbus_set_response_timeout(master, timeoutSeconds, 0);
    // A register value lies between 0 and 65535, so -1 cannot be mistaken for one. It stays in
    // place both when the connection is refused and when the read fails.
    int result = -1;
    if (modbus_connect(master) == 0) {
        std::uint16_t value = 0;
        if (modbus_read_registers(master, address, 1, &value) == 1) {
            result = value;
        }
        modbus_close(master);
    }
    modbus_free(master);
    return result;
}

// A started channel opens its listener on its own thread, so the first connections may be refused
// and the read is repeated. A register holding 0 counts as an answer. The 60 s limit is looked at
// between attempts, and one attempt may itself wait 10 s for its answer.
bool serves(std::uint16_t port, int unit = 1) {
    return eventually([&] { return readHolding(port, unit, 1) >= 0; }, 60s);
}

class ThreadListTest : public ::testing::Test {
protected:
    void build(const Thread::ConfigList& records) {
        list = std::make_unique<ThreadList>(records, nullptr, &serverQueue, 10ms);
    }
    // The index counts threads, not records or identifiers: after the records A, G with two
    // devices, and B, B is at(2) while its identifier is 5. When a thread is taken out, those
    // behind it move up, so at(0) may then name another thread.
    Thread::Thread& at(int index) {
        auto it = list->getThreads().begin();
        std::advance(it, index);
        return *it;
    }

    // Declared before the list so that it is destroyed after it: the list is given this queue's
    // address.
    Thread::ChannelThread::ServerQueue serverQueue;
    std::unique_ptr<ThreadList> list;
};

TEST_F(ThreadListTest, BuildsOneThreadPerRecordAndNumbersItemsInOrder) {
    build({deviceThread(device("A"), tcpChannel(freePort())),
           gatewayThread("G", tcpChannel(freePort()),
                         {device("G1", DeviceProtocol::modbusRTU, 1), device("G2", DeviceProtocol::modbusRTU, 2)}),
           // A device behind a gateway has no thread of its own: left out.
           deviceThread(device("Orphan"), behind(2)),
           deviceThread(device("B"), tcpChannel(freePort()))});
    // Four records give three threads. The identifiers run A 1, G 2, G1 3, G2 4, B 5; the orphan
    // takes none, or B would be 6.
    ASSERT_EQ(list->getThreads().size(), 3u);
    EXPECT_EQ(at(0).getItemId(), 1);
    EXPECT_EQ(at(1).getItemId(), 2);
    // The second member of the result is the thread's position, or -1 when no thread holds the
    // identifier. A device behind a gateway gives the position of its gateway, so 3 and 4 both
    // lead to 1.
    EXPECT_EQ(list->findThread(3).second, 1);
    EXPECT_EQ(list->findThread(4).second, 1);
    EXPECT_EQ(at(2).getItemId(), 5);
    EXPECT_EQ(list->findThread(6).second, -1);
    for (const auto& thread : list->getThreads()) {
        EXPECT_FALSE(thread.isRunning());
    }
    const Thread::ConfigList saved = list->getConfig();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(std::get<Mbus::Slave::Gateway::Config>(saved[1].item).devices.size(), 2u);
    EXPECT_EQ(std::get<Mbus::Slave::Device::Config>(saved[2].item).name, "B");
}

TEST_F(ThreadListTest, ItemsThatCannotBeBuiltAreLeftOutAndReported) {
    Mbus::Slave::Device::Config overlapping = device("Overlapping");
    overlapping.mapping.blocks.push_back(overlapping.mapping.blocks.back());  // the same holding registers twice
    Mbus::Slave::Device::Config badBehind = device("BadBehind", DeviceProtocol::modbusRTU, 2);
    badBehind.mapping.blocks = overlapping.mapping.blocks;
    // The reports are written while the list is being built, so the capture has to be in place
    // before build().
    testing::internal::CaptureStderr();
    build({deviceThread(device("A"), tcpChannel(freePort())), deviceThread(overlapping, tcpChannel(freePort())),
           gatewayThread("G", tcpChannel(freePort()),
                         {device("G1", DeviceProtocol::modbusRTU, 1), badBehind, device("Twin", DeviceProtocol::modbusRTU, 1)}),
           deviceThread(device("Orphan"), behind(2))});
    const std::string reported = testing::internal::GetCapturedStderr();

    const std::string overlapText = "Given Modbus block cannot be added because it uses same addresses of existing Modbus block.";
    // Gives the text from the first quoted occurrence of the name to the end of that line, or an
    // empty string when the name was not reported. The quotes are part of the search, so looking
    // for G1 or A does not hit a longer name.
    const auto line = [&](const std::string& name) {
        const std::size_t at = reported.find("\"" + name + "\"");
        return at == std::string::npos ? std::string() : reported.substr(at, reported.find('\n', at) - at);
    };
    EXPECT_NE(line("Overlapping").find(overlapText), std::string::npos) << reported;
    EXPECT_NE(line("BadBehind").find(overlapText), std::string::npos) << reported;
    EXPECT_NE(line("BadBehind").find("\"G\""), std::string::npos) << reported;  // names its gateway
    // Twin has slave address 1, which G1 ahead of it already holds; the earlier device stays and
    // the later one is left out.
    EXPECT_NE(line("Twin").find("slave"), std::string::npos) << reported;
    EXPECT_FALSE(line("Orphan").empty()) << reported;
    EXPECT_TRUE(line("A").empty() && line("G1").empty()) << reported;
    // One line for each item left out: Overlapping, BadBehind, Twin and Orphan.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 4) << reported;

    // They are not in the network, so the next save leaves them out: the report is all that is left.
    const Thread::ConfigList saved = list->getConfig();
    // G stays although two of its three devices were refused: a bad device does not take its
    // gateway with it.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(std::get<Mbus::Slave::Device::Config>(saved[0].item).name, "A");
    const auto& behindGateway = std::get<Mbus::Slave::Gateway::Config>(saved[1].item).devices;
    ASSERT_EQ(behindGateway.size(), 1u);
    EXPECT_EQ(behindGateway[0].name, "G1");
}

TEST_F(ThreadListTest, IdentifiersWrapAndPassOverThoseStillInUse) {
    build({deviceThread(device("A"), tcpChannel(freePort()))});  // holds 1
    list->getIdCounter().setNext(32766);
    list->addNetworkItems(listOf({gatewayItem("G", tcpChannel(freePort()))}));  // 32766
    list->addNetworkItems(listOf({rtuDeviceItem("D0", behind(32766), 1)}));     // 0
    list->addNetworkItems(listOf({rtuDeviceItem("D2", behind(32766), 2)}));     // 1 is A's: 2
    EXPECT_EQ(at(1).getItemId(), 32766);
    // 0 is a valid identifier, which is why a failed search is told by -1 and not by 0.
    EXPECT_EQ(list->findThread(0).second, 1);
    EXPECT_EQ(list->findThread(1).second, 0);
    EXPECT_EQ(list->findThread(2).second, 1);
    // The posted gateway was started by addNetworkItems, although the test itself starts nothing.
    list->stopAll();
}

TEST_F(ThreadListTest, UniquenessOfNamesAndChannels) {
    const std::uint16_t port = freePort();
    build({deviceThread(device("Pump"), tcpChannel(port)),
           deviceThread(device("Meter", DeviceProtocol::modbusRTU), serialChannel("/dev/ttyQV0", 2)),
           gatewayThread("Gate", tcpChannel(port + 1), {device("G1", DeviceProtocol::modbusRTU, 1)})});
    struct Case {
        const char* what;
        HM::NetworkItem item;
        int expected;
    };
    const Case cases[] = {
        {"name in another case", tcpDeviceItem("PUMP", tcpChannel(port + 7)), 23},
        {"gateway name", tcpDeviceItem("gate", tcpChannel(port + 7)), 23},
        {"same address and port", tcpDeviceItem("Other", tcpChannel(port)), 24},
        {"address in another case", tcpDeviceItem("Other", tcpChannel(port, "LOCALHOST")), 0},
        {"same address, other port", tcpDeviceItem("Other", tcpChannel(port + 7)), 0},
        {"gateway's port", tcpDeviceItem("Other", tcpChannel(port + 1)), 24},
        {"serial port in another case", rtuDeviceItem("Other", serialChannel("/DEV/TTYQV0", 2), 1), 25},
        {"same serial port, other type", rtuDeviceItem("Other", serialChannel("/dev/ttyQV0", 3), 1), 0},
        {"behind a gateway, taken name", rtuDeviceItem("Pump", behind(3), 9), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list->checkNetworkItemUnique(c.item, false, 0), c.expected) << c.what;
    }
    // An item does not clash with itself when it is replaced.
    EXPECT_EQ(list->checkNetworkItemUnique(tcpDeviceItem("PUMP", tcpChannel(port)), true, 1), 0);
    // The exemption covers item 1 itself and nothing else: Pump may keep its own port, but Meter
    // is the name of another item.
    EXPECT_EQ(list->checkNetworkItemUnique(tcpDeviceItem("Meter", tcpChannel(port)), true, 1), 23);
}

TEST_F(ThreadListTest, PostValidationCoversEveryItem) {
    const std::uint16_t port = freePort();
    build({deviceThread(device("Pump"), tcpChannel(port)),
           gatewayThread("Gate", tcpChannel(port + 1), {device("G1", DeviceProtocol::modbusRTU, 1)})});
    // Pump is 1, Gate 2, G1 3.
    struct Case {
        const char* what;
        std::vector<HM::NetworkItem> items;
        int expected;
    };
    // Each list is checked against the network and against the items ahead of it in the same list.
    // The parent must be the identifier of a top-level gateway: an unknown one and one of a device
    // behind a gateway both give 8, while a single device gives 14. Names and slave addresses
    // behind a gateway have codes of their own, 27 and 26.
    const Case cases[] = {
        {"nothing posted", {}, 18},
        {"fresh items", {tcpDeviceItem("A", tcpChannel(port + 5)), rtuDeviceItem("G2", behind(2), 2)}, 0},
        {"second clashes with the network", {tcpDeviceItem("A", tcpChannel(port + 5)), tcpDeviceItem("pump", tcpChannel(port + 6))}, 23},
        {"second clashes with the first", {tcpDeviceItem("A", tcpChannel(port + 5)), tcpDeviceItem("B", tcpChannel(port + 5))}, 24},
        {"unknown parent", {rtuDeviceItem("G2", behind(99), 2)}, 8},
        {"parent is a single device", {rtuDeviceItem("G2", behind(1), 2)}, 14},
        {"parent is a device behind a gateway", {rtuDeviceItem("G2", behind(3), 2)}, 8},
        {"name taken behind the gateway", {rtuDeviceItem("g1", behind(2), 2)}, 27},
        {"slave address taken behind the gateway", {rtuDeviceItem("G2", behind(2), 1)}, 26},
        {"two posted devices at one address", {rtuDeviceItem("G2", behind(2), 5), rtuDeviceItem("G3", behind(2), 5)}, 26},
        // The gateway serves each slave address once, whatever the protocols of its devices.
        {"two posted protocols at one address", {asciiDeviceItem("G2", behind(2), 5), rtuDeviceItem("G3", behind(2), 5)}, 26},
        {"a gateway behind a gateway", {tcpDeviceItem("A", tcpChannel(port + 5)), gatewayItem("G9", behind(2))}, 1},
    };
    for (const auto& c : cases) {
        // Validation changes nothing, so the cases share one network. Were the fresh items kept, A
        // and port + 5 would already be taken for the cases that follow.
        EXPECT_EQ(list->validatePostNetworkItems(listOf(c.items)), c.expected) << c.what;
    }
}

TEST_F(ThreadListTest, APostIsAppliedWholeOrNotAtAll) {
    const std::uint16_t port = freePort();
    build({deviceThread(device("Pump"), tcpChannel(port)),
           gatewayThread("Gate", tcpChannel(port + 1), {device("G1", DeviceProtocol::modbusRTU, 1)})});
    struct Case {
        std::vector<HM::NetworkItem> items;
        int code;
    };
    // In each list the first item is acceptable by itself and the second is not. Applying the
    // items one by one would therefore leave the first behind, which the checks below would show.
    const Case refused[] = {
        {{tcpDeviceItem("A", tcpChannel(port + 5)), tcpDeviceItem("Pump", tcpChannel(port + 6))}, 96},
        {{rtuDeviceItem("G2", behind(2), 2), rtuDeviceItem("G3", behind(77), 3)}, 62},
        {{asciiDeviceItem("G2", behind(2), 5), rtuDeviceItem("G3", behind(2), 5)}, 54},
        {{tcpDeviceItem("A", tcpChannel(port + 5)), gatewayItem("G9", behind(2))}, 101},
    };
    for (const auto& c : refused) {
        // The exceptions carry other codes than validatePostNetworkItems returns for the same kind
        // of refusal: 96 for a taken name (23 there), 62 for an unknown parent (8), 54 for a taken
        // slave address (26) and 101 for a gateway behind a gateway (1).
        EXPECT_EQ(codeOf<QuorvaneSDKException>([&] { list->addNetworkItems(listOf(c.items)); }), c.code);
        EXPECT_EQ(list->getThreads().size(), 2u);
        // Pump, Gate and G1 hold 1 to 3, so 4 would be the first identifier to turn up if an item
        // had been kept.
        EXPECT_EQ(list->findThread(4).second, -1);
    }
    // Item 1 is a single device and cannot take others behind it. This refusal has a different
    // exception type from the thread list's own.
    EXPECT_EQ(codeOf<Thread::Exception>([&] { list->addNetworkItems(listOf({rtuDeviceItem("X", behind(1), 2)})); }), 93);

    list->addNetworkItems(listOf({tcpDeviceItem("A", tcpChannel(port + 5)), rtuDeviceItem("G2", behind(2), 2)}));
    ASSERT_EQ(list->getThreads().size(), 3u);
    EXPECT_TRUE(at(2).isRunning());  // a posted thread starts at once
    // The identifier is read back from the new thread, so the check holds whether or not the
    // refused posts used up identifiers.
    EXPECT_EQ(list->findThread(list->getThreads().back().getItemId()).second, 2);
    EXPECT_FALSE(at(1).isRunning());  // the gateway was not running and is not started
    EXPECT_EQ(std::get<Mbus::Slave::Gateway::Config>(at(1).getConfig().item).devices.size(), 2u);
    list->stopAll();
}

TEST_F(ThreadListTest, ChangesRestartExactlyTheThreadsThatRan) {
    const std::uint16_t tcpPort = freePort();
    const std::uint16_t gatewayPort = freePort();
    build({deviceThread(device("Pump"), tcpChannel(tcpPort)),
           gatewayThread("Gate", tcpChannel(gatewayPort), {device("G1", DeviceProtocol::modbusRTU, 1)}),
           deviceThread(device("Idle"), tcpChannel(freePort()))});
    // Pump 1, Gate 2, G1 3, Idle 4. Idle is never started.
    at(0).start();
    at(1).start();
    // Both channels must be answering first, so that the changes below meet engines that are
    // really at work.
    ASSERT_TRUE(serves(tcpPort));
    ASSERT_TRUE(serves(gatewayPort, 1));

    const std::uint16_t movedPort = freePort();
    // Replacing the item keeps its identifier 1 and its position 0. Since the thread was running
    // it must come back by itself, now listening on the new port.
    list->putNetworkItem(1, tcpDeviceItem("Pump", tcpChannel(movedPort)));
    EXPECT_TRUE(at(0).isRunning());
    EXPECT_TRUE(serves(movedPort));
    EXPECT_EQ(std::get<HM::ChannelTCP>(at(0).getChannel()).port, movedPort);

    list->putNetworkItem(4, tcpDeviceItem("Idle2", tcpChannel(freePort())));
    EXPECT_FALSE(at(2).isRunning());

    HM::ModbusBlockList blocks = HM::toModbusBlockList(HM::defaultMappingConfig());
    // Item 3 is G1, so the thread that has to restart is its gateway's, at position 1. Item 4 is
    // Idle at position 2, which must stay stopped after the same change.
    list->putModbusBlockList(3, blocks);
    EXPECT_TRUE(at(1).isRunning());
    list->putModbusBlockList(4, blocks);
    EXPECT_FALSE(at(2).isRunning());

    list->addNetworkItems(listOf({rtuDeviceItem("G2", behind(2), 2)}));
    EXPECT_TRUE(at(1).isRunning());
    EXPECT_TRUE(serves(gatewayPort, 2));  // the restarted engine serves the new device

    // Refused changes leave a running thread running.
    EXPECT_NE(codeOf<QuorvaneSDKException>([&] { list->putModbusBlockList(2, blocks); }), -1);  // gateway's own id
    EXPECT_TRUE(at(1).isRunning());
    // A single device cannot be moved behind a gateway by replacing it. Pump must still be
    // answering on its port afterwards, so a refusal may not leave its thread stopped.
    EXPECT_NE(codeOf<QuorvaneSDKException>([&] { list->putNetworkItem(1, rtuDeviceItem("Pump", behind(2), 1)); }), -1);
    EXPECT_TRUE(at(0).isRunning());
    EXPECT_TRUE(serves(movedPort));
    list->stopAll();
}

TEST_F(ThreadListTest, StartAllLeavesRunningThreadsAndStopAllClearsEveryRunFlag) {
    // A slave address the engine cannot register ends its thread at once.
    build({deviceThread(device("Pump"), tcpChannel(freePort())),
           gatewayThread("Gate", tcpChannel(freePort()), {device("Far", DeviceProtocol::modbusRTU, 300)})});
    at(0).start();
    list->startAll();
    EXPECT_TRUE(at(0).isRunning());
    // Far's channel gives up on its own thread shortly after the start, so the end is waited for.
    ASSERT_TRUE(eventually([&] { return !at(1).isRunning(); }));
    EXPECT_EQ(at(1).getChannelStatus(), (Thread::ChannelStatus{1, true}));
    // The run flag records that the thread was asked to run, isRunning() whether it still does. A
    // thread that ended by itself keeps its flag until stopAll() clears it, and without that
    // clearing a later change could start it again.
    EXPECT_TRUE(at(1).getRunFlag());
    list->stopAll();
    EXPECT_FALSE(at(0).getRunFlag());
    EXPECT_FALSE(at(1).getRunFlag());
    // A change after the stop starts nothing.
    list->putNetworkItem(1, tcpDeviceItem("Pump", tcpChannel(freePort())));
    EXPECT_FALSE(at(0).isRunning());
}

TEST_F(ThreadListTest, PutRefusesItemsInUseAndUnknownIdentifiers) {
    const std::uint16_t port = freePort();
    build({deviceThread(device("Pump"), tcpChannel(port)), deviceThread(device("Fan"), tcpChannel(port + 1))});
    // The first put keeps Fan's own port but takes Pump's name, the second keeps the name but
    // takes Pump's port. Both give 96, so the code does not tell the two clashes apart.
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->putNetworkItem(2, tcpDeviceItem("pump", tcpChannel(port + 1))); }), 96);
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->putNetworkItem(2, tcpDeviceItem("Fan", tcpChannel(port))); }), 96);
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->putNetworkItem(9, tcpDeviceItem("X", tcpChannel(port + 2))); }), 62);
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->getNetworkItem(9); }), 62);
    // An unknown identifier gives 47 here, not the 62 of the item calls above.
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->putRegisterList(9, {}); }), 47);
    EXPECT_EQ(codeOf<ThreadListException>([&] { list->closeListSession(12345); }), 30);
    // The check functions return their code instead of throwing: 10 for an identifier that nothing
    // holds, 0 for a device that exists.
    EXPECT_EQ(list->checkDeviceExists(9), 10);
    EXPECT_EQ(list->checkDeviceExists(2), 0);
    EXPECT_EQ(list->validateDeleteTagConfigs(9, {}), 10);
}

TEST_F(ThreadListTest, DeviceOperationsOnAGatewaysOwnIdentifier) {
    build({gatewayThread("Gate", tcpChannel(freePort()), {device("G1", DeviceProtocol::modbusRTU, 1)})});
    // 6 tells a gateway's own identifier from an unknown one, which gives 10. Device operations
    // need the identifier of a device, here 2 for G1.
    EXPECT_EQ(list->checkDeviceExists(1), 6);
    EXPECT_EQ(list->checkDeviceExists(2), 0);
    EXPECT_EQ(list->validateDeleteTagConfigs(1, {}), 6);
    // The gateway itself refuses these calls, so its own exception type arrives, not
    // ThreadListException.
    EXPECT_EQ(codeOf<Mbus::Slave::Gateway::Exception>([&] { list->getModbusBlockList(1); }), 33);
    EXPECT_EQ(codeOf<Mbus::Slave::Gateway::Exception>([&] { list->openTagListSession(1, 5); }), 33);
    const auto item = boost::json::parse(list->getNetworkItem(2));
    // A device behind a gateway has no address of its own to report; its channel names the
    // gateway's identifier, 1.
    EXPECT_EQ(item.at("channel").at("parentGatewayId").to_number<int>(), 1);
}

TEST_F(ThreadListTest, DeletedSingleDeviceGoesOnceItsSessionsHaveDrained) {
    build({deviceThread(device("Pump"), tcpChannel(freePort())), deviceThread(device("Fan"), tcpChannel(freePort()))});
    list->startAll();
    list->openRegisterListSession(1, 77);
    EXPECT_EQ(list->findThreadBySession(77).second, 0);
    // The result names the sessions still open on the deleted item. The item is marked but stays
    // in the list for now.
    EXPECT_EQ(list->deleteNetworkItem(1), (std::vector<Common::ConnectionId>{77}));
    EXPECT_TRUE(at(0).getRemovalMark());
    // The session still holds queued updates: nothing goes yet.
    EXPECT_FALSE(list->pruneDeleted());
    EXPECT_EQ(list->getThreads().size(), 2u);
    // The pointer is good only while Pump is in the list; it must not be used after the
    // pruneDeleted() that takes Pump out.
    Mbus::Slave::Device::Device* pump = at(0).getSingleDevice();
    // After these four pops nothing is queued for session 77 any more, and it no longer holds Pump
    // back.
    for (std::size_t i = 0; i < 4; ++i) {
        pump->popSessionTransaction(77);
    }
    EXPECT_TRUE(list->pruneDeleted());
    ASSERT_EQ(list->getThreads().size(), 1u);
    // Fan has moved from position 1 to 0 with its identifier unchanged, and it ran on while Pump
    // was taken out.
    EXPECT_EQ(at(0).getItemId(), 2);
    EXPECT_TRUE(at(0).isRunning());
    list->stopAll();
}

TEST_F(ThreadListTest, DeletedDeviceBehindAGatewayIsErasedAndTheGatewayServesOn) {
    const std::uint16_t port = freePort();
    build({gatewayThread("Gate", tcpChannel(port),
                         {device("G1", DeviceProtocol::modbusRTU, 1), device("G2", DeviceProtocol::modbusRTU, 2)})});
    list->startAll();
    ASSERT_TRUE(serves(port, 1));
    EXPECT_TRUE(list->deleteNetworkItem(2).empty());
    // The mark belongs to the device, not to the gateway's thread, so pruning erases G1 and leaves
    // the thread in the list.
    EXPECT_FALSE(at(0).getRemovalMark());
    EXPECT_TRUE(list->pruneDeleted());
    ASSERT_EQ(list->getThreads().size(), 1u);
    EXPECT_FALSE(at(0).holdsId(2));
    EXPECT_TRUE(at(0).isRunning());
    EXPECT_TRUE(serves(port, 2));
    // A refused connection would give -1 as well; unit 2 answering on the same port just before
    // shows that the silence is about unit 1. One second is enough because an answer is not
    // expected.
    EXPECT_EQ(readHolding(port, 1, 1, 1), -1);  // the erased unit answers no more
    list->stopAll();
}

TEST_F(ThreadListTest, DeletedGatewayGoesWithAllItsDevices) {
    build({gatewayThread("Gate", tcpChannel(freePort()),
                         {device("G1", DeviceProtocol::modbusRTU, 1), device("G2", DeviceProtocol::modbusRTU, 2)}),
           deviceThread(device("Pump"), tcpChannel(freePort()))});
    list->startAll();
    list->openTagListSession(3, 88);
    // Deleting the gateway, item 1, covers its devices too: session 88 was opened on G2, item 3,
    // and is reported here.
    EXPECT_EQ(list->deleteNetworkItem(1), (std::vector<Common::ConnectionId>{88}));
    EXPECT_TRUE(at(0).getRemovalMark());
    // G1 has no sessions and goes at once; G2 waits for its session to drain.
    EXPECT_TRUE(list->pruneDeleted());
    // pruneDeleted() returned true although the number of threads is unchanged: erasing a device
    // behind a gateway counts as well. The gateway stays as long as one of its devices is held
    // back.
    ASSERT_EQ(list->getThreads().size(), 2u);
    EXPECT_FALSE(at(0).holdsId(2));
    EXPECT_TRUE(at(0).holdsId(3));
    // One pop drains this tag list session, where the register list session of the single device
    // took four.
    at(0).findDevice(3).popSessionTransaction(88);
    EXPECT_TRUE(list->pruneDeleted());
    ASSERT_EQ(list->getThreads().size(), 1u);
    EXPECT_EQ(at(0).getItemId(), 4);
    list->stopAll();
}

// Deleted channels leave the list in one reaping and stop together away from the caller. Until a
// channel has stopped, its listener is still open, and a new item on its port is refused.
TEST_F(ThreadListTest, DeletedChannelsLeaveTogetherAndHoldTheirPortsUntilStopped) {
    const std::vector<std::uint16_t> ports{freePort(), freePort(), freePort()};
    build({deviceThread(device("A"), tcpChannel(ports[0])), deviceThread(device("B"), tcpChannel(ports[1])),
           deviceThread(device("C"), tcpChannel(ports[2]))});
    list->startAll();
    for (const std::uint16_t port : ports) {
        // Each listener has to be open before the deletion, as the test is about how long the
        // ports stay held.
        ASSERT_TRUE(serves(port));
    }
    for (int id = 1; id <= 3; ++id) {
        EXPECT_TRUE(list->deleteNetworkItem(id).empty());
    }
    EXPECT_TRUE(list->pruneDeleted());
    // The list is empty at once, even if the channels are still stopping; their ports remain
    // refused until they have stopped.
    EXPECT_TRUE(list->getThreads().empty());
    // Whenever the port counts as free again, nothing listens on it any more.
    ASSERT_TRUE(eventually([&] { return list->checkNetworkItemUnique(tcpDeviceItem("New", tcpChannel(ports[0])), false, 0) == 0; }, 60s));
    // The port was reported free just before, so the listener must be closed by now and one
    // attempt without polling is enough.
    EXPECT_EQ(readHolding(ports[0], 1, 1, 1), -1);
    // Stopping the list waits for the channels still stopping.
    list->stopAll();
    for (const std::uint16_t port : ports) {
        EXPECT_EQ(readHolding(port, 1, 1, 1), -1) << port;
        // Checked without waiting: once stopAll() has returned, the ports count as free.
        EXPECT_EQ(list->checkNetworkItemUnique(tcpDeviceItem("New", tcpChannel(port)), false, 0), 0) << port;
    }
    EXPECT_FALSE(list->pruneDeleted());
}

TEST_F(ThreadListTest, StatusValuesAndTexts) {
    const std::uint16_t port = freePort();
    build({deviceThread(device("Serving"), tcpChannel(port)),
           deviceThread(device("Stopped"), tcpChannel(freePort())),
           deviceThread(device("Broken", DeviceProtocol::modbusRTU), serialChannel("/dev/qv-no-such-port")),
           gatewayThread("Gate", tcpChannel(freePort()), {device("G1", DeviceProtocol::modbusRTU, 1)})});
    at(0).start();
    at(2).start();
    // The missing serial port is noticed on the channel's own thread, so its status is waited for.
    ASSERT_TRUE(eventually([&] { return at(2).getChannelStatus().code != 0; }));
    ASSERT_TRUE(serves(port));
    const auto status = boost::json::parse(list->getNetworkStatus()).at("list").as_array();
    ASSERT_EQ(status.size(), 4u);
    // The entries follow the order of the records. 0 is a serving channel, 1 one that is not
    // running, and 2 one that could not open its port.
    EXPECT_EQ(status[0].at("channelStatus").to_number<int>(), 0);
    EXPECT_EQ(status[0].at("channelStatusDescription").as_string(), "Modbus channel is OK.");
    EXPECT_EQ(status[1].at("channelStatus").to_number<int>(), 1);
    EXPECT_EQ(status[2].at("channelStatus").to_number<int>(), 2);
    EXPECT_EQ(status[2].at("channelStatusDescription").as_string(),
              Thread::getChannelStatusText(at(2).getChannelStatus()));
    // A gateway's entry carries its devices as children, so G1 adds no entry to the top level,
    // which has four.
    EXPECT_EQ(status[3].at("childrenComponents").as_array().size(), 1u);
    list->stopAll();
}

TEST_F(ThreadListTest, ClosingAListSessionMarksItPendingDeletion) {
    build({gatewayThread("Gate", tcpChannel(freePort()),
                         {device("G1", DeviceProtocol::modbusRTU, 1), device("G2", DeviceProtocol::modbusRTU, 2)})});
    list->openTagListSession(3, 41);
    EXPECT_EQ(list->findThreadBySession(41).second, 0);
    // Closing marks the session but leaves it in place while transactions are queued. The pop
    // drains them and pruneSessions() then removes the session, after which the search gives -1.
    list->closeListSession(41);
    at(0).findDevice(3).popSessionTransaction(41);
    at(0).findDevice(3).pruneSessions();
    EXPECT_EQ(list->findThreadBySession(41).second, -1);
}

}  // namespace
