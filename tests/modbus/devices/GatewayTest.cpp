/*
 * Builds small gateways in memory and checks how they number their devices, keep slave addresses
 * apart, apply edits, report themselves and get marked for deletion. Each test fills a
 * configuration through two helpers, hands the gateway the fixture's server queue and identifier
 * counter, and then calls it directly. Refusals are compared by number: validation returns its
 * code, while the changing calls throw theirs, so one clash can show up as 26 in one place and 54
 * in another.
 */
#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "modbus/Gateway.h"

namespace {

using namespace devicetest;
using Mbus::Slave::DeviceProtocol;
using Mbus::Slave::Gateway::Gateway;

// The slave address and protocol are set after the register block, so devices made here differ
// only in name, protocol and address. Clashes in these tests therefore never come from the
// registers.
Mbus::Slave::Device::Config member(const std::string& name, DeviceProtocol protocol, std::int32_t slaveAddress) {
    auto c = deviceConfig({block(1, 4, RegisterType::holdingRegister)});
    c.name = name;
    c.protocol = protocol;
    c.slaveAddress = slaveAddress;
    return c;
}

Mbus::Slave::Gateway::Config gatewayConfig(std::vector<Mbus::Slave::Device::Config> devices,
                                           Mbus::Slave::GatewayProtocol protocol = Mbus::Slave::GatewayProtocol::MBTCP_MBRTU) {
    Mbus::Slave::Gateway::Config c;
    c.name = "gw";
    c.protocol = protocol;
    c.devices = std::move(devices);
    return c;
}

// Gives -1 when nothing was thrown, so a missing refusal fails the comparison instead of passing
// as some code. Exceptions of other types are not caught here and fail the test by themselves.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Mbus::Slave::Gateway::Exception& e) {
        return e.code;
    }
    return -1;
}

// Gateways receive pointers to both members. They are locals of the test bodies, so they are
// destroyed before the queue and the counter they point to.
struct GatewayTest : ::testing::Test {
    Mbus::Slave::Device::MemoryUpdate::ServerQueue server;
    Mbus::Slave::IdCounter counter;
};

TEST_F(GatewayTest, DevicesAtATakenSlaveAddressAreLeftOut) {
    counter.setNext(5);
    // The third device asks for address 2, which "b" already holds. The protocols differ, yet it
    // is dropped without an exception, because an address is unique across the whole gateway.
    Gateway g(gatewayConfig({member("a", DeviceProtocol::modbusRTU, 1), member("b", DeviceProtocol::modbusRTU, 2),
                             member("c", DeviceProtocol::modbusASCII, 2)}),
              &server, &counter);
    // The gateway takes its identifier before its devices: 5 for itself, then 6 and 7.
    EXPECT_EQ(g.id, 5);
    ASSERT_EQ(g.deviceCount(), 2u);
    EXPECT_EQ(g.getDevice(0)->id, 6);
    EXPECT_EQ(g.getDevice(1)->id, 7);
    EXPECT_EQ(codeOf([&] { g.getDevice(2); }), 50);
    EXPECT_EQ(codeOf([&] { g.getDevice(-1); }), 50);
    // After construction a taken address is refused loudly, with code 54, and the device count
    // stays as it was.
    EXPECT_EQ(codeOf([&] { g.addDevice(member("d", DeviceProtocol::modbusTCP, 1)); }), 54);
    EXPECT_EQ(g.deviceCount(), 2u);
}

// The gateway gets 32766, the highest identifier, and the counter goes on at 0 for its first
// device. Zero is thus a valid identifier and can't be used to mean "none".
TEST_F(GatewayTest, IdentifiersWrapAfter32766) {
    counter.setNext(32766);
    Gateway g(gatewayConfig({member("a", DeviceProtocol::modbusRTU, 1), member("b", DeviceProtocol::modbusRTU, 2)}),
              &server, &counter);
    EXPECT_EQ(g.id, 32766);
    EXPECT_EQ(g.getDevice(0)->id, 0);
    EXPECT_EQ(g.getDevice(1)->id, 1);
}

TEST_F(GatewayTest, UniquenessTable) {
    Gateway g(gatewayConfig({member("Pump", DeviceProtocol::modbusASCII, 3), member("Valve", DeviceProtocol::modbusRTU, 4)}),
              &server, &counter);
    const std::int32_t pump = g.getDevice(0)->id;
    struct Case {
        const char* what;
        Mbus::Slave::Device::Config record;
        // A separate flag says whether a device is skipped, since every value of skipId, 0
        // included, may be a real identifier.
        bool skip;
        std::int32_t skipId;
        int expected;
    };
    // Devices are compared in order, name before address within one device. "valve" at address 3
    // meets Pump first and clashes on the address (26), before Valve's equal name could give 27.
    const std::vector<Case> cases = {
        {"a fresh name and address", member("Fan", DeviceProtocol::modbusRTU, 9), false, 0, 0},
        {"a name in other letter case", member("pUMP", DeviceProtocol::modbusRTU, 9), false, 0, 27},
        {"the address of an RTU device", member("Fan", DeviceProtocol::modbusRTU, 4), false, 0, 26},
        {"the address of an ASCII device, as RTU", member("Fan", DeviceProtocol::modbusRTU, 3), false, 0, 26},
        {"the address of a device, as TCP", member("Fan", DeviceProtocol::modbusTCP, 4), false, 0, 26},
        {"name and address of one device: the name decides", member("PUMP", DeviceProtocol::modbusRTU, 3), false, 0, 27},
        {"the first clashing device decides", member("valve", DeviceProtocol::modbusRTU, 3), false, 0, 26},
        {"the skipped device's own name and address", member("Pump", DeviceProtocol::modbusASCII, 3), true, pump, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(g.checkDeviceUnique(c.record, c.skip, c.skipId), c.expected) << c.what;
        // What validation passes, adding does not refuse for its address, and the other way round.
        if (c.expected == 26) {
            // A refused add leaves the gateway unchanged, so the later rows still run against the
            // same two devices.
            EXPECT_EQ(codeOf([&] { g.addDevice(c.record); }), 54) << c.what;
        }
    }
}

TEST_F(GatewayTest, PutOfDevicesAndOfTheGateway) {
    Gateway g(gatewayConfig({member("a", DeviceProtocol::modbusRTU, 1), member("b", DeviceProtocol::modbusRTU, 2)}),
              &server, &counter);
    const std::int32_t a = g.getDevice(0)->id;
    HM::NetworkItemDeviceRTU rtu;
    rtu.name = "a2";
    rtu.slaveAddress = 1;  // its own address: no clash
    const HM::NetworkItem keep{HM::NetworkItemDevice(rtu)};
    EXPECT_EQ(g.validatePutDevice(a, keep), 0);
    // An unknown identifier gives 6 for a device item, but the next check gets 0 for a gateway
    // item under the same identifier.
    EXPECT_EQ(g.validatePutDevice(999, keep), 6);
    EXPECT_EQ(g.validatePutDevice(999, HM::NetworkItem(HM::NetworkItemGateway(HM::NetworkItemGatewayMBTCP_MBRTU{}))), 0);
    g.putNetworkItem(a, keep);
    EXPECT_EQ(g.getDevice(0)->name, "a2");

    // The item built earlier holds its own copy with address 1; only the item built next carries
    // the clashing address 2.
    rtu.slaveAddress = 2;
    const HM::NetworkItem clash{HM::NetworkItemDevice(rtu)};
    EXPECT_EQ(g.validatePutDevice(a, clash), 26);
    EXPECT_EQ(codeOf([&] { g.putNetworkItem(a, clash); }), 54);
    EXPECT_EQ(g.getDevice(0)->slaveAddress, 1);
    EXPECT_EQ(codeOf([&] { g.putNetworkItem(999, keep); }), 33);

    HM::NetworkItemGatewayMBTCP_MBASCII renamed;
    renamed.name = "north";
    // The kind of item must fit the identifier: a gateway item sent to a device's identifier is
    // refused with 61.
    EXPECT_EQ(codeOf([&] { g.putNetworkItem(a, HM::NetworkItem(HM::NetworkItemGateway(renamed))); }), 61);
    g.putNetworkItem(g.id, HM::NetworkItem(HM::NetworkItemGateway(renamed)));
    EXPECT_EQ(g.name, "north");
    // The put renames the gateway but keeps its protocol, even though the item is of the ASCII
    // kind.
    EXPECT_EQ(g.protocol, Mbus::Slave::GatewayProtocol::MBTCP_MBRTU);
}

TEST_F(GatewayTest, NetworkItemsStatusAndConfig) {
    counter.setNext(4);
    Gateway g(gatewayConfig({member("a", DeviceProtocol::modbusRTU, 1)}), &server, &counter);
    HM::ChannelTCP tcp;
    tcp.ipAddress = "127.0.0.1";
    tcp.port = 1502;
    const HM::NetworkItem own = g.getNetworkItem(4, HM::Channel(tcp));
    const auto& gateway = std::get<HM::NetworkItemGateway>(own);
    ASSERT_EQ(gateway.index(), 1u);  // MBTCP_MBRTU
    EXPECT_EQ(std::get<HM::ChannelTCP>(std::get<1>(gateway).channel).port, 1502);
    const HM::NetworkItem device = g.getNetworkItem(5, HM::Channel(tcp));
    const auto& rtu = std::get<1>(std::get<HM::NetworkItemDevice>(device));
    // A device reports its parent gateway's identifier as its channel, not the TCP channel passed
    // in.
    EXPECT_EQ(std::get<HM::ChannelParentGateway>(rtu.channel).parentGatewayId, 4);
    EXPECT_EQ(codeOf([&] { g.getNetworkItem(77, HM::Channel(tcp)); }), 33);

    const HM::NetworkStatusNode failing = g.getStatusNode(2, "Port in use.");
    EXPECT_EQ(failing.channelStatusDescription, "Port in use.");
    ASSERT_EQ(failing.childrenComponents.size(), 1u);
    // The child repeats the gateway's status 2 but gets a text of its own, so the port message
    // appears only on the gateway. With status 0 both read "OK".
    EXPECT_EQ(failing.childrenComponents[0].channelStatus, 2);
    EXPECT_EQ(failing.childrenComponents[0].channelStatusDescription, "Parent gateway modbus channel in error.");
    EXPECT_EQ(g.getStatusNode(0, "OK").childrenComponents[0].channelStatusDescription, "OK");

    const Mbus::Slave::Gateway::Config config = g.getConfig();
    EXPECT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].name, "a");
}

TEST_F(GatewayTest, SessionsStayWithTheirDeviceWhenNeighboursComeAndGo) {
    Gateway g(gatewayConfig({member("a", DeviceProtocol::modbusRTU, 1), member("b", DeviceProtocol::modbusRTU, 2),
                             member("c", DeviceProtocol::modbusRTU, 3)}),
              &server, &counter);
    // These pointers are kept across an add and an erase below, so the gateway must not move its
    // devices in memory when its list changes.
    Mbus::Slave::Device::Device* b = g.getDevice(1);
    Mbus::Slave::Device::Device* c = g.getDevice(2);
    b->openRegisterListSession(20);
    c->openTagListSession(30);
    EXPECT_EQ(g.prepareDeletion(b->id), (std::vector<Common::ConnectionId>{20}));
    g.addDevice(member("d", DeviceProtocol::modbusRTU, 4));
    // Erasing goes by position, not identifier. Removing "a" shifts "b" to 0, "c" to 1 and "d" to
    // 2.
    g.eraseDevice(0);
    // Every device is where it was, with its own sessions and deletion mark.
    EXPECT_EQ(g.getDevice(0), b);
    EXPECT_EQ(g.getDevice(1), c);
    EXPECT_TRUE(b->hasSession(20));
    EXPECT_TRUE(b->isDeleted());
    EXPECT_TRUE(c->hasSession(30));
    EXPECT_FALSE(c->isDeleted());
    EXPECT_FALSE(g.getDevice(2)->hasSession(20));
    EXPECT_EQ(codeOf([&] { g.prepareDeletion(999); }), 25);
    // Given its own identifier, the gateway collects the sessions of its devices in device order,
    // including those of "b", which was already marked.
    EXPECT_EQ(g.prepareDeletion(g.id), (std::vector<Common::ConnectionId>{20, 30}));
    EXPECT_TRUE(g.pendingDeletion);
}

}  // namespace
