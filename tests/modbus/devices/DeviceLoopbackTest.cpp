/*
 * Drives devices over a real loopback socket, with libmodbus as the master and one raw socket
 * exchange. A channel thread runs the engine, which looks up the device registered for the slave
 * address and reads or writes its memory, while the test thread plays the service side and drains
 * the session updates. The engine refers to the devices for as long as it serves, so a test has to
 * stop serving before its local devices go out of scope. The last test runs both sides at once to
 * exercise the locking.
 */
#include <gtest/gtest.h>
#include <modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "DeviceFixture.h"
#include "modbus/Gateway.h"
#include "modbus/engine/MbusTcpSlaveProtocol.h"

namespace {

using namespace devicetest;

// Closes the connection before freeing the context, as modbus_free does not close the socket
// itself.
struct ModbusDeleter {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusDeleter>;

Mbus::Slave::Device::Config served(std::int32_t slaveAddress, const std::string& name, int byteOrderFlag = 0) {
    // On the wire the blocks are holding registers 0 to 99, coils 0 to 63 and input registers 0 to
    // 15, since the default address offset is 1. The limits used in the tests below follow from
    // these.
    auto c = deviceConfig({block(1, 100, RegisterType::holdingRegister), block(1, 64, RegisterType::coil),
                           block(1, 16, RegisterType::inputRegister)},
                          byteOrder(byteOrderFlag));
    c.name = name;
    c.slaveAddress = slaveAddress;
    // The tag takes registers 1 and 2, so a write to wire address 0 or 1 changes it.
    c.tags.push_back(tagConfig("Speed", DataType::int32, RegisterType::holdingRegister, 1, HM::TypedValueInt32{}));
    return c;
}

// A Modbus TCP engine on a loopback port of its own, served by a thread that plays the channel.
class Loopback : public ::testing::Test {
protected:
    void serve(std::vector<std::pair<int, Device*>> tables) {
        for (auto& [slave, device] : tables) {
            // The tables are registered before the channel thread starts, so the engine's table
            // list is not changed while it serves.
            engine.registerDataTable(slave, device);
        }
        // Port 0 lets the system pick a free port; the number the masters need is known only after
        // open.
        engine.setPort(0);
        ASSERT_EQ(engine.open("127.0.0.1"), 0);
        port = engine.getBoundPort();
        channel = std::thread([this] {
            // The flag is looked at between passes, so stopping takes until the current serveOnce
            // returns.
            while (!stop) {
                engine.serveOnce();
            }
        });
    }
    void TearDown() override { stopServing(); }
    // Ends the channel thread. The engine asks its tables on every pass, so a test calls it before
    // the tables it made go.
    void stopServing() {
        stop = true;
        // The second call, from TearDown after a test has already stopped serving, finds nothing
        // to join. The same check covers a failed open, where the thread was never started.
        if (channel.joinable()) channel.join();
        engine.close();
    }
    Master connect(int slave) {
        Master master(modbus_new_tcp("127.0.0.1", port));
        EXPECT_EQ(modbus_connect(master.get()), 0);
        modbus_set_slave(master.get(), slave);
        modbus_set_response_timeout(master.get(), 10, 0);  // answers can take seconds under load
        return master;
    }

    // Sends one request frame and returns the whole reply frame that the MBAP length announces.
    std::vector<std::uint8_t> rawExchange(const std::vector<std::uint8_t>& frame) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::uint8_t> reply;
        // If connecting or sending fails, the reply stays empty and the caller's size check
        // reports it.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
            // The first six bytes end with the length field, so that much is needed before the
            // full size is known.
            std::size_t want = 6;
            while (reply.size() < want) {
                pollfd p{fd, POLLIN, 0};
                // Ten seconds without data end the wait, and whatever has arrived so far is
                // returned.
                if (::poll(&p, 1, 10000) <= 0) break;
                std::uint8_t chunk[300];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                reply.insert(reply.end(), chunk, chunk + n);
                // Bytes 4 and 5 count what follows them: 0x00 and 0x20 make 32, so the frame is 6
                // + 32 = 38 bytes. A reply split over several segments is therefore read to its
                // end.
                if (reply.size() >= 6) want = 6 + (static_cast<std::size_t>(reply[4]) << 8 | reply[5]);
            }
        }
        ::close(fd);
        return reply;
    }

    Mbus::Slave::Device::MemoryUpdate::ServerQueue server;
    MbusTcpSlaveProtocol engine;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    // Has to be joined before the fixture is destroyed, because destroying a joinable std::thread
    // ends the program.
    std::thread channel;
};

TEST_F(Loopback, RestWritesReachTheMasterAndMasterWritesReachTheSessions) {
    Fixture f(served(1, "pump"));
    serve({{1, f.device.get()}});
    Master master = connect(1);

    f.device->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {0x3412, 0x7856}}});
    std::uint16_t registers[2] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 2, registers), 2);
    EXPECT_EQ(registers[0], 0x1234);  // integer byte order 0: REST values have their bytes exchanged
    EXPECT_EQ(registers[1], 0x5678);

    f.device->openRegisterListSession(1);
    f.device->openTagListSession(2);
    // Throws away the opening snapshots, so that the next drain holds just what the master's write
    // caused.
    f.drain();
    const std::uint16_t written[2] = {0x0001, 0x0002};
    ASSERT_EQ(modbus_write_registers(master.get(), 0, 2, written), 2);
    auto sent = f.drain();
    ASSERT_EQ(sent[1].size(), 1u);
    // The master's 0x0001 and 0x0002 have their bytes exchanged on the way to the session: 0x0100
    // is 256 and 0x0200 is 512.
    EXPECT_EQ(sent[1][0],
              R"({"verb":"put","clearRegisterList":false,"registerList":{"startingAddress":400001,"registerType":3,"values":[256,512]},"messageSequence":3})");  // after the three blocks of the snapshot
    ASSERT_EQ(sent[2].size(), 1u);
    // The wire bytes are 00 01 00 02; taken least significant first they make 0x02000100.
    EXPECT_EQ(boost::json::parse(sent[2][0]).at("tagList").at(0).at("value").at("value").as_int64(), 0x02000100);

    std::uint8_t coils[3] = {1, 0, 1};
    ASSERT_EQ(modbus_write_bits(master.get(), 60, 3, coils), 3);
    std::uint8_t back[4] = {};
    // Reads from one coil before the written ones, so an offset wrong by one would show as a
    // shifted pattern.
    ASSERT_EQ(modbus_read_bits(master.get(), 59, 4, back), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4), (std::vector<std::uint8_t>{0, 1, 0, 1}));

    // Past the end of a block, and across into nothing: exception 2, the channel goes on.
    EXPECT_EQ(modbus_read_registers(master.get(), 98, 4, registers), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_bits(master.get(), 62, 4, back), -1);
    EXPECT_EQ(errno, EMBXILADD);
    // Wire address 15 is the last input register; its answer also shows that the refused requests
    // left the connection usable.
    EXPECT_EQ(modbus_read_input_registers(master.get(), 15, 1, registers), 1);

    std::uint8_t identity[64] = {};
    const int length = modbus_report_slave_id(master.get(), sizeof identity, identity);
    ASSERT_GT(length, 2);
    EXPECT_NE(std::string(reinterpret_cast<char*>(identity), static_cast<std::size_t>(length)).find("Quorvane"), std::string::npos);

    // Read device identification, basic objects (vendor, product code, revision), from a raw
    // master: the client library does not know the length of this reply.
    const std::vector<std::uint8_t> reply = rawExchange({0, 9, 0, 0, 0, 5, 1, 0x2B, 0x0E, 0x01, 0x00});
    const std::string text(reply.begin(), reply.end());
    ASSERT_GE(reply.size(), 8u);
    // The function code follows the seven header bytes; an exception reply would have its top bit
    // set and read 0xAB.
    EXPECT_EQ(reply[7], 0x2B);
    EXPECT_NE(text.find("Velantrico"), std::string::npos);
    EXPECT_NE(text.find("79"), std::string::npos);
    EXPECT_NE(text.find("1.1.1"), std::string::npos);
    stopServing();
}

TEST_F(Loopback, GatewayServesEachDeviceAtItsSlaveAddress) {
    Mbus::Slave::IdCounter counter;
    Mbus::Slave::Gateway::Config config;
    config.name = "gw";
    // The two devices differ in integer byte order, so the same value put into both reads back
    // differently and shows which device answered.
    config.devices = {served(3, "left"), served(4, "right", 1)};
    Mbus::Slave::Gateway::Gateway gateway(config, &server, &counter);
    serve({{3, gateway.getDevice(0)}, {4, gateway.getDevice(1)}});
    gateway.getDevice(0)->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {0x0102}}});
    gateway.getDevice(1)->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {0x0102}}});
    std::uint16_t value = 0;
    Master left = connect(3);
    ASSERT_EQ(modbus_read_registers(left.get(), 0, 1, &value), 1);
    EXPECT_EQ(value, 0x0201);
    Master right = connect(4);
    ASSERT_EQ(modbus_read_registers(right.get(), 0, 1, &value), 1);
    EXPECT_EQ(value, 0x0102);  // integer byte order 1
    // The gateway and its devices are locals of this test and must outlast the channel thread.
    stopServing();
}

// A master writes through the engine while the service side writes values, opens, closes and
// prunes sessions, sends their updates and changes tags; ThreadSanitizer watches the locks.
TEST_F(Loopback, MasterAndServiceSideAtOnce) {
    Fixture f(served(1, "pump"));
    serve({{1, f.device.get()}});
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread masterThread([&] {
        Master master = connect(1);
        std::uint16_t values[8];
        std::uint8_t bits[8] = {1, 0, 1, 1, 0, 1, 0, 1};
        for (std::uint16_t i = 0; !done && i < 400; ++i) {
            for (auto& v : values) v = i;
            // The highest start is 89, so eight registers reach wire address 96 at most, within
            // the 100 served. The coil writes below reach 49 + 7 = 56 of 63.
            if (modbus_write_registers(master.get(), i % 90, 8, values) == 8) ++writes;
            // Registers 1 and 2 hold the tag: each write decodes it and reports it from this thread.
            modbus_write_registers(master.get(), 0, 2, values);
            modbus_write_bits(master.get(), i % 50, 8, bits);
            modbus_read_registers(master.get(), 0, 8, values);
        }
        done = true;
    });
    Common::ConnectionId next = 1;
    int rounds = 0;
    while (!done) {
        // New ids in every round, so a session never meets one of the same number that still waits
        // to be pruned.
        const Common::ConnectionId registerSession = next++;
        const Common::ConnectionId tagSession = next++;
        f.device->openRegisterListSession(registerSession);
        f.device->openTagListSession(tagSession);
        f.device->putRegisterList({HM::RegisterList{400050, RegisterType::holdingRegister, {1, 2, 3}}});
        f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, HM::TypedValueInt32{.value = rounds}}}});
        // Adds tags in rounds 0, 4, 8 up to 76, at most 20 of them with distinct names, which
        // keeps the later snapshots from growing with the number of rounds.
        if (rounds % 4 == 0 && rounds < 80) {
            f.device->postTagConfigs(HM::TagConfigList{{HM::TagConfig{"t" + std::to_string(rounds), DataType::uint16,
                                                                      400010, HM::TypedValueUInt16{}}}});
        }
        f.device->sendSessionKeepAlive();
        f.drain();
        f.device->markSessionPendingDeletion(registerSession);
        f.device->markSessionPendingDeletion(tagSession);
        // Broadcasts while both sessions are already marked, to cover updates that meet a session
        // on its way out. The drain after it empties their queues, since a session with waiting
        // messages is not pruned.
        f.device->broadcastTagSnapshot();
        f.drain();
        f.device->pruneSessions();
        ++rounds;
    }
    masterThread.join();
    // The master's last writes may have queued updates after the final round. Only once its thread
    // has ended can a drain and a prune leave no session behind.
    f.drain();
    f.device->pruneSessions();
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(f.device->sessionCount(), 0u);
    stopServing();
}

}  // namespace
