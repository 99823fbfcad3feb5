// A network built from a project file, served to real masters: libmodbus and pymodbus over Modbus
// TCP, mbpoll over Modbus RTU on a pty pair.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "model/ProjectTree.h"
#include "modbus/ThreadList.h"
#include "tests/modbus/channels/NetworkFixture.h"

namespace {

using namespace ChannelTestSupport;
using namespace std::chrono_literals;
using Mbus::Slave::ThreadList::ThreadList;
namespace Thread = Mbus::Slave::Thread;

std::mutex logMutex;
std::vector<CommunicationsLog::Entry> logged;

void recordEntry(CommunicationsLog::EntryPtr entry) {
    std::lock_guard<std::mutex> lock(logMutex);
    logged.push_back(*entry);
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    ::pclose(pipe);
    return output;
}

// A master connected to one TCP channel.
class TcpMaster {
public:
    explicit TcpMaster(std::uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        // A bound for a lost answer, not for a slow one: under sanitizers and load an answer can
        // take seconds.
        modbus_set_response_timeout(ctx_, 10, 0);
    }
    ~TcpMaster() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    TcpMaster(const TcpMaster&) = delete;
    TcpMaster& operator=(const TcpMaster&) = delete;

    bool connect() { return modbus_connect(ctx_) == 0; }
    // For a request that must go unanswered a short wait is enough: load only delays answers.
    void expectNoAnswer() { modbus_set_response_timeout(ctx_, 1, 0); }
    int write(int unit, int address, std::uint16_t value) {
        modbus_set_slave(ctx_, unit);
        return modbus_write_register(ctx_, address, value);
    }
    int read(int unit, int address) {
        modbus_set_slave(ctx_, unit);
        std::uint16_t value = 0;
        return modbus_read_registers(ctx_, address, 1, &value) == 1 ? value : -1;
    }

private:
    modbus_t* ctx_;
};

class NetworkIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.clear();
    }

    // Writes the records as a project file and builds the network from what the file holds.
    void buildFromProjectFile(const Thread::ConfigList& records) {
        // Copies of this test may run at once in the same directory.
        const std::string path = "channels-project-" + std::to_string(::getpid()) + ".qvprj";
        {
            std::ofstream file(path, std::ios::trunc);
            file << boost::json::serialize(QuorvaneServer::writeProjectJson(records));
        }
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        file.close();
        std::remove(path.c_str());
        const auto read = QuorvaneServer::readProjectJson(boost::json::parse(text.str()));
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), records.size());
        list = std::make_unique<ThreadList>(*read, &recordEntry, &serverQueue);
    }

    int statusOf(std::size_t index, std::string* text = nullptr) {
        const auto status = boost::json::parse(list->getNetworkStatus()).at("list").as_array();
        if (text != nullptr) {
            *text = std::string(status.at(index).at("channelStatusDescription").as_string());
        }
        return status.at(index).at("channelStatus").to_number<int>();
    }

    Thread::ChannelThread::ServerQueue serverQueue;
    std::unique_ptr<ThreadList> list;
};

TEST_F(NetworkIntegrationTest, ServesATcpDeviceAGatewayOfThreeAndAnRtuDevice) {
    const std::uint16_t devicePort = freePort();
    const std::uint16_t gatewayPort = freePort();
    PtyPair pty("/tmp/qv-channels-" + std::to_string(::getpid()));
    buildFromProjectFile({
        deviceThread(device("Pump"), tcpChannel(devicePort)),
        gatewayThread("Gate", tcpChannel(gatewayPort),
                      {device("Unit1", DeviceProtocol::modbusRTU, 1), device("Unit2", DeviceProtocol::modbusRTU, 2),
                       device("Unit3", DeviceProtocol::modbusRTU, 3)}),
        deviceThread(device("Meter", DeviceProtocol::modbusRTU, 7), serialChannel(pty.slaveEnd())),
    });
    ASSERT_EQ(list->getThreads().size(), 3u);
    list->startAll();

    // The single TCP device answers every unit identifier.
    TcpMaster pump(devicePort);
    ASSERT_TRUE(eventually([&] { return pump.connect(); }));
    ASSERT_EQ(pump.write(1, 10, 4242), 1);
    EXPECT_EQ(pump.read(1, 10), 4242);
    EXPECT_EQ(pump.read(200, 10), 4242);

    // Each unit of the gateway is its own device.
    // Each channel opens its listener on its own thread: under load the gateway may still be
    // starting when the device already answers.
    TcpMaster gate(gatewayPort);
    ASSERT_TRUE(eventually([&] { return gate.connect(); }));
    for (int unit = 1; unit <= 3; ++unit) {
        ASSERT_EQ(gate.write(unit, 5, static_cast<std::uint16_t>(100 + unit)), 1) << unit;
    }
    for (int unit = 1; unit <= 3; ++unit) {
        EXPECT_EQ(gate.read(unit, 5), 100 + unit) << unit;
    }
    gate.expectNoAnswer();
    EXPECT_EQ(gate.read(4, 5), -1);

    const std::string script =
        "from pymodbus.client import ModbusTcpClient\n"
        "c = ModbusTcpClient('127.0.0.1', port=" + std::to_string(gatewayPort) + ", timeout=10)\n"
        "c.connect()\n"
        "print(' '.join(str(c.read_holding_registers(5, 1, slave=u).registers[0]) for u in (1, 2, 3)))\n"
        "c.close()\n";
    EXPECT_EQ(run("/usr/bin/python3 -c \"" + script + "\" 2>/dev/null"), "101 102 103\n");

    // Modbus RTU through the pty pair.
    list->putRegisterList(list->getThreads().back().getItemId(),
                          {HM::RegisterList{400001, Mbus::Slave::Device::RegisterType::holdingRegister, {0x3412}}});
    // The serial channel flushes its port when it opens it, and under load it may open it only
    // now: a request sent before is lost, so the poll is repeated until answered.
    std::string polled;
    // With integer byte order 0 the REST value is the register with its two bytes exchanged.
    EXPECT_TRUE(eventually([&] {
        polled = run("mbpoll -m rtu -b 9600 -P none -a 7 -t 4 -r 2 -c 1 -1 -q -o 10 " + pty.masterEnd() + " 2>&1");
        return polled.find("[2]: \t4660") != std::string::npos;
    }, 60s)) << polled;

    // Every Modbus TCP request and response reached the log hook: 12 answered transactions
    // (3 on the device, 6 by libmodbus and 3 by pymodbus on the gateway), each logged as a request
    // and its response, and the request for the unknown unit with its error. Channels log from
    // their own threads, so only the pairs are compared, not the order.
    {
        std::lock_guard<std::mutex> lock(logMutex);
        using Key = std::tuple<std::string, std::string, int, int, int>;
        std::multiset<Key> requests;
        int answered = 0;
        bool unknownUnitLogged = false;
        for (const auto& entry : logged) {
            const Key key{entry.channelName, entry.master, entry.unitId, entry.transactionId, entry.functionCode};
            if (entry.direction == "Request" && entry.errorMessage.empty()) {
                requests.insert(key);
            } else if (entry.direction == "Request" && entry.unitId == 4) {
                unknownUnitLogged = true;
            } else if (entry.direction == "Response") {
                const auto request = requests.find(key);
                ASSERT_NE(request, requests.end()) << "a response without its request";
                requests.erase(request);
                ++answered;
            }
        }
        EXPECT_EQ(answered, 12);
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(unknownUnitLogged);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(i), 0) << i;
    }
    list->stopAll();
}

TEST_F(NetworkIntegrationTest, ServesAnAsciiDevice) {
    PtyPair pty("/tmp/qv-channels-ascii-" + std::to_string(::getpid()));
    auto channel = serialChannel(pty.slaveEnd());
    std::get<HM::ChannelSerial>(channel).dataBits = 7;
    std::get<HM::ChannelSerial>(channel).parity = 2;
    buildFromProjectFile({deviceThread(device("Scale", DeviceProtocol::modbusASCII, 9), channel)});
    list->startAll();
    const std::string script =
        "from pymodbus.client import ModbusSerialClient\n"
        "from pymodbus.transaction import ModbusAsciiFramer\n"
        "c = ModbusSerialClient(port='" + pty.masterEnd() + "', framer=ModbusAsciiFramer, baudrate=9600, bytesize=7, "
        "parity='E', timeout=10)\n"
        "c.connect()\n"
        "c.write_register(3, 321, slave=9)\n"
        "print(c.read_holding_registers(3, 1, slave=9).registers[0])\n"
        "c.close()\n";
    // As with mbpoll: a request sent before the channel opened its port is flushed, so the
    // exchange (which writes the same value each time) is repeated until answered.
    std::string answer;
    EXPECT_TRUE(eventually([&] {
        answer = run("/usr/bin/python3 -c \"" + script + "\" 2>/dev/null");
        return answer == "321\n";
    }, 60s)) << answer;
    EXPECT_EQ(statusOf(0), 0);
    list->stopAll();
}

TEST_F(NetworkIntegrationTest, APortAlreadyTakenShowsItsErrorAndRecoversWhenFreed) {
    const std::uint16_t port = freePort();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // the port is reserved by a socket with SO_REUSEADDR
    ASSERT_EQ(::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    buildFromProjectFile({deviceThread(device("Pump"), tcpChannel(port))});
    list->startAll();
    std::string text;
    ASSERT_TRUE(eventually([&] { return statusOf(0, &text) == 2; }));
    EXPECT_EQ(text, "TCP Port alread bound");
    // The channel stores its status before it queues the report, so the report is waited for.
    ASSERT_TRUE(eventually([&] { return serverQueue.size() == 1u; }));
    // Retried every second, but reported once.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(serverQueue.size(), 1u);

    ::close(blocker);
    ASSERT_TRUE(eventually([&] { return statusOf(0, &text) == 0; }));
    EXPECT_EQ(text, "Modbus channel is OK.");
    EXPECT_TRUE(eventually([&] { return serverQueue.size() == 2u; }));
    TcpMaster master(port);
    ASSERT_TRUE(master.connect());
    EXPECT_EQ(master.write(1, 10, 7), 1);
    list->stopAll();
}

}  // namespace
