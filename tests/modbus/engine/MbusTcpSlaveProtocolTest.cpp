#include <gtest/gtest.h>
#include <modbus.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/engine/MbusTcpSlaveProtocol.h"
#include "tests/modbus/engine/HexBytes.h"
#include "tests/modbus/engine/RecordingDataTable.h"
#include "tests/modbus/engine/TcpTestSupport.h"

std::mutex LogStore::mutex;
std::vector<CommunicationsLog::Entry> LogStore::entries;

namespace {

constexpr int kMasterTimeoutMs = 300;

// An engine serving unit 1 on a loopback port of its own, run by a thread of the fixture.
class TcpEngine : public testing::Test {
protected:
    void SetUp() override {
        LogStore::clear();
        engine.setMasterTimeout(kMasterTimeoutMs);
        engine.setLogHook(&LogStore::hook);
        engine.registerDataTable(1, &table);
        // Take a free port, then open on it as configured, so the channel name is a real one.
        engine.setPort(0);
        ASSERT_EQ(engine.open("127.0.0.1"), 0);
        port = engine.getBoundPort();
        engine.close();
        engine.setPort(port);
        ASSERT_EQ(engine.open("127.0.0.1"), 0);
        server = std::thread([this] {
            while (!stop) {
                engine.serveOnce();
                connections = engine.getConnectionCount();
            }
        });
    }
    void TearDown() override {
        stop = true;
        if (server.joinable()) server.join();
        engine.close();
    }
    void stopServer() {
        stop = true;
        server.join();
    }
    std::string channel() const { return "127.0.0.1:" + std::to_string(port); }

    MbusTcpSlaveProtocol engine;
    RecordingDataTable table;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};  // published by the server thread after every pass
    std::thread server;
};

struct ModbusDeleter {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusDeleter>;

Master connectMaster(std::uint16_t port, int unit = 1) {
    Master master(modbus_new_tcp("127.0.0.1", port));
    modbus_set_slave(master.get(), unit);
    modbus_set_response_timeout(master.get(), 2, 0);
    if (modbus_connect(master.get()) != 0) return nullptr;
    return master;
}

TEST_F(TcpEngine, AnswersEveryLibmodbusCall) {
    Master master = connectMaster(port);
    ASSERT_TRUE(master);
    std::uint8_t bits[16];
    ASSERT_EQ(modbus_read_bits(master.get(), 0, 4, bits), 4);  // coil r is ON when r is odd
    EXPECT_EQ(std::vector<int>(bits, bits + 4), (std::vector<int>{1, 0, 1, 0}));
    ASSERT_EQ(modbus_read_input_bits(master.get(), 1, 3, bits), 3);
    EXPECT_EQ(std::vector<int>(bits, bits + 3), (std::vector<int>{0, 1, 0}));
    std::uint16_t registers[130];
    ASSERT_EQ(modbus_read_registers(master.get(), 9, 3, registers), 3);  // register r holds r
    EXPECT_EQ(std::vector<int>(registers, registers + 3), (std::vector<int>{10, 11, 12}));
    ASSERT_EQ(modbus_read_input_registers(master.get(), 0, 125, registers), 125);
    EXPECT_EQ(registers[124], 125);
    ASSERT_EQ(modbus_write_bit(master.get(), 5, 1), 1);
    ASSERT_EQ(modbus_write_register(master.get(), 20, 0xBEEF), 1);
    const std::uint8_t coilValues[3] = {1, 1, 0};
    ASSERT_EQ(modbus_write_bits(master.get(), 30, 3, coilValues), 3);
    const std::uint16_t values[2] = {0x1111, 0x2222};
    ASSERT_EQ(modbus_write_registers(master.get(), 40, 2, values), 2);
    ASSERT_EQ(modbus_read_registers(master.get(), 40, 2, registers), 2);
    EXPECT_EQ(registers[0], 0x1111);
    EXPECT_EQ(registers[1], 0x2222);
    ASSERT_EQ(modbus_mask_write_register(master.get(), 40, 0x00F2, 0x0025), 1);
    ASSERT_EQ(modbus_read_registers(master.get(), 40, 1, registers), 1);
    EXPECT_EQ(registers[0], ((0x1111 & 0x00F2) | (0x0025 & ~0x00F2)) & 0xFFFF);
    const std::uint16_t written[2] = {7, 8};
    ASSERT_EQ(modbus_write_and_read_registers(master.get(), 50, 2, written, 50, 3, registers), 3);
    EXPECT_EQ(std::vector<int>(registers, registers + 3), (std::vector<int>{7, 8, 53}));
    std::uint8_t id[64];
    const int idLength = modbus_report_slave_id(master.get(), sizeof id, id);
    ASSERT_EQ(idLength, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "SIM-0001");
    EXPECT_EQ(id[8], 0xFF);
    // A range the table refuses comes back as exception 2.
    EXPECT_EQ(modbus_read_registers(master.get(), 50000, 1, registers), -1);
    EXPECT_EQ(errno, EMBXILADD);
    master.reset();
    ASSERT_TRUE(waitFor([&] { return LogStore::snapshot().size() == 29; }));
    stopServer();

    EXPECT_EQ(engine.getReceivedCount(), 14);
    EXPECT_EQ(engine.getAnsweredCount(), 14);
    const auto log = LogStore::snapshot();
    ASSERT_EQ(log.size(), 29u);  // a request and a response each, then the close
    const auto& request = log[0];
    EXPECT_EQ(request.direction, "Request");
    EXPECT_EQ(request.protocol, "TCP/IP");
    EXPECT_EQ(request.master, "127.0.0.1");
    EXPECT_EQ(request.channelName, channel());
    EXPECT_EQ(request.unitId, 1);
    EXPECT_EQ(request.protocolId, 0);
    EXPECT_EQ(request.length, 12u);
    EXPECT_EQ(request.functionCode, 1);
    EXPECT_EQ(request.errorMessage, "");
    EXPECT_EQ(toHex(request.rawMessage).substr(4 * 3), "00 06 01 01 00 00 00 04");
    const auto& response = log[1];
    EXPECT_EQ(response.direction, "Response");
    EXPECT_EQ(response.transactionId, request.transactionId);
    EXPECT_EQ(response.length, 10u);
    EXPECT_EQ(toHex(response.rawMessage).substr(4 * 3), "00 04 01 01 01 05");
    const auto& exception = log[27];
    EXPECT_EQ(exception.direction, "Response");
    EXPECT_EQ(exception.functionCode, 0x83);
    EXPECT_EQ(exception.errorMessage, "Exception code 0x02: Illegal data address");
    EXPECT_EQ(log[28].direction, "Request");
    EXPECT_EQ(log[28].errorMessage, "read failed with result=0, errno=0");
    EXPECT_EQ(log[28].length, 0u);
}

TEST_F(TcpEngine, AnswersRawRequestsTheClientWouldRefuse) {
    Master master = connectMaster(port);
    ASSERT_TRUE(master);
    struct RawCase {
        const char* request;  // unit identifier and PDU
        const char* reply;
    } cases[] = {
        {"01 03 0000 0000", "01 83 02"},
        {"01 01 0000 07D1", "01 81 02"},
        {"01 05 0000 1234", "01 85 03"},
        {"01 08 0001 0000", "01 88 01"},
        {"01 2B 0D 01 00", "01 AB 01"},
        {"01 09", "01 89 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto request = hexBytes(c.request);
        ASSERT_GT(modbus_send_raw_request(master.get(), const_cast<std::uint8_t*>(request.data()),
                                          static_cast<int>(request.size())), 0);
        std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        const int length = modbus_receive_confirmation(master.get(), reply);
        ASSERT_GT(length, 6);
        EXPECT_EQ(toHex(reply + 6, length - 6), toHex(hexBytes(c.reply)));
    }
}

// Frames sent by a raw master, and what the engine does with the connection and the log.
struct FrameCase {
    const char* name;
    std::vector<const char*> segments;  // sent with a pause between them
    const char* reply;                  // expected reply bytes, "" for none
    bool closes;
    const char* logged;  // errorMessage of the last "Request" entry; null: no request entry at all
    int loggedLength = -1;
};

const FrameCase kFrameCases[] = {
    {"protocol id 1", {"0001 0001 0006 01 03 0000 0001"}, "", true, "No Modbus protocol ID found", 6},
    {"length 255", {"0001 0000 00FF 01 03 0000 0001"}, "", true, "Message payload too large", 6},
    {"length 0", {"0001 0000 0000"}, "", true, nullptr},
    {"length 1", {"0001 0000 0001 01"}, "", true, "Message payload too small", 6},
    {"unknown unit", {"0007 0000 0006 09 03 0000 0001"}, "", true, "No configured device has the given unit ID", 12},
    {"header split", {"0005 00", "00 0006 01 03 0000 0002"}, "0005 0000 0007 01 03 04 0001 0002", false, "", 12},
    {"body split", {"0006 0000 0006 01 03", "00 00 00 01"}, "0006 0000 0005 01 03 02 0001", false, "", 12},
    {"header never completed", {"0005 00"}, "", true, "Received package too small(3)", 3},
    {"body never completed", {"0005 0000 0006 01 03"}, "", true, "received package length mismatch(2)", 8},
    {"two requests in one segment", {"0001 0000 0006 01 03 0000 0001 0002 0000 0006 01 04 0001 0001"},
     "0001 0000 0005 01 03 02 0001 0002 0000 0005 01 04 02 0002", false, "", 12},
    {"fc 43 individual access", {"0009 0000 0005 01 2B 0E 04 01"}, "0009 0000 000E 01 2B 0E 04 81 00 00 01 01 04 436F6465",
     false, "", 11},
    {"fc 3 reply fills the frame", {"0100 0000 0006 01 03 0000 007D"}, "0100 0000 00FD 01 03 FA 0001", false, "", 12},
};

class TcpFrames : public TcpEngine, public testing::WithParamInterface<FrameCase> {};

TEST_P(TcpFrames, AreServedOrRefused) {
    const FrameCase& c = GetParam();
    RawMaster master(port);
    ASSERT_TRUE(master.connected());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        master.send(hexBytes(c.segments[i]));
    }
    const auto expected = hexBytes(c.reply);
    if (!expected.empty()) {
        const auto reply = master.receive(expected.size() > 14 ? 260 : expected.size(), 2000);
        ASSERT_GE(reply.size(), expected.size());
        EXPECT_EQ(toHex(reply.data(), static_cast<int>(expected.size())), toHex(expected));
    }
    EXPECT_EQ(master.closedByPeer(c.closes ? 2000 : 100), c.closes);
    master.close();
    ASSERT_TRUE(waitFor([&] { return connections == 0; }));
    stopServer();

    std::vector<CommunicationsLog::Entry> requests;
    for (auto& entry : LogStore::snapshot())
        if (entry.direction == "Request" && entry.errorMessage.rfind("read failed", 0) != 0) requests.push_back(entry);
    if (c.logged == nullptr) {
        EXPECT_TRUE(requests.empty());
        return;
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().errorMessage, c.logged);
    EXPECT_EQ(static_cast<int>(requests.back().length), c.loggedLength);
    EXPECT_EQ(requests.back().master, "127.0.0.1");
    EXPECT_EQ(requests.back().channelName, channel());
}

INSTANTIATE_TEST_SUITE_P(Mbap, TcpFrames, testing::ValuesIn(kFrameCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST_F(TcpEngine, UnknownUnitLogsItsIdentifiers) {
    RawMaster master(port);
    master.send(hexBytes("0A0B 0000 0006 09 03 0000 0001"));
    EXPECT_TRUE(master.closedByPeer());
    stopServer();
    const auto log = LogStore::snapshot();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].unitId, 9);
    EXPECT_EQ(log[0].transactionId, 0x0A0B);
    EXPECT_EQ(log[0].functionCode, 3);
    EXPECT_EQ(engine.getAnsweredCount(), 0);
}

// A master that sends and never reads fills the engine's send buffer: the reply that cannot go out
// whole is logged and ends that connection, since the master could not find the next frame.
TEST_F(TcpEngine, ReplyThatCannotBeSentWholeClosesTheConnection) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 100; ++i) {
        const auto request = hexBytes("0001 0000 0006 01 03 0000 007D");  // 253-byte replies
        burst.insert(burst.end(), request.begin(), request.end());
    }
    auto sendFailed = [] {
        for (const auto& entry : LogStore::snapshot())
            if (entry.errorMessage.rfind("send failed with result=", 0) == 0) return true;
        return false;
    };
    for (int batch = 0; batch < 400 && !sendFailed(); ++batch) {
        if (::send(socket, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waitFor(sendFailed));
    ASSERT_TRUE(waitFor([&] { return connections == 0; }));
    ::close(socket);
    stopServer();
    for (const auto& entry : LogStore::snapshot()) {
        if (entry.errorMessage.rfind("send failed", 0) != 0) continue;
        EXPECT_EQ(entry.direction, "Response");
        EXPECT_EQ(entry.length, 259u);
        EXPECT_NE(entry.errorMessage.find("(259), errno="), std::string::npos) << entry.errorMessage;
    }
}

TEST_F(TcpEngine, ServesThirtyTwoMastersAndLetsTheNextWait) {
    std::vector<std::unique_ptr<RawMaster>> masters;
    for (int i = 0; i < 33; ++i) masters.push_back(std::make_unique<RawMaster>(port));
    auto ask = [](RawMaster& master, int tid) {
        master.send(hexBytes("00 " + std::string(1, "0123456789ABCDEF"[tid / 16]) + "0123456789ABCDEF"[tid % 16] +
                             " 0000 0006 01 03 0000 0001"));
    };
    for (int i = 0; i < 33; ++i) ask(*masters[i], i);
    int answered = 0;
    for (int i = 0; i < 33; ++i) {
        const auto reply = masters[i]->receive(11, i < 32 ? 2000 : 300);
        if (reply.size() == 11) {
            ++answered;
            EXPECT_EQ(reply[1], i);
        }
    }
    EXPECT_EQ(answered, 32);
    EXPECT_TRUE(waitFor([&] { return connections == 32; }));
    masters[0]->close();
    const auto reply = masters[32]->receive(11, 2000);
    ASSERT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply[1], 32);
}

TEST_F(TcpEngine, PymodbusMaster) {
    const std::string command = "/usr/bin/python3 " PYMODBUS_SCRIPT " " + std::to_string(port) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output,
              "fc7 90\n"
              "fc8 4660\n"
              "fc17 b'SIM-0001\\xff'\n"
              "fc20 b'\\x02\\x03\\x04\\x05'\n"
              "fc21 ok\n"
              "fc43 {0: b'Vendor', 1: b'Code', 2: b'1.0'}\n"
              "fc3 unit 9 closed\n");
}

TEST(TcpOpen, ReportsBindFailures) {
    MbusTcpSlaveProtocol first, second;
    first.setPort(0);
    ASSERT_EQ(first.open("127.0.0.1"), 0);
    second.setPort(first.getBoundPort());
    EXPECT_EQ(second.open("127.0.0.1"), MbusResult::kPortAlreadyBound);
    EXPECT_FALSE(second.isOpen());
    // 192.0.2.1 belongs to no interface here.
    EXPECT_EQ(second.open("192.0.2.1"), MbusResult::kPortNotAvailable);
    EXPECT_FALSE(second.isOpen());
    second.setPort(0);
    EXPECT_EQ(second.open("localhost"), 0);
    EXPECT_TRUE(second.isOpen());
    second.close();
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.serveOnce(), MbusResult::kIllegalState);
}

TEST(TcpOpen, RefusesAPrivilegedPortWithoutTheCapability) {
    int unprivilegedStart = 1024;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(file, "%d", &unprivilegedStart) != 1) unprivilegedStart = 1024;
        std::fclose(file);
    }
    if (unprivilegedStart <= 81) GTEST_SKIP() << "every port is unprivileged here";
    // Root may bind any port: try it from a child that gives up root first.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(99);
        MbusTcpSlaveProtocol engine;
        engine.setPort(81);
        const int result = engine.open("127.0.0.1");
        ::_exit(engine.isOpen() ? 98 : result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), MbusResult::kNoPermission);
}

// With a master time-out of 0 a pass still ends, so that the channel thread sees its stop task.
TEST(TcpWait, IsBoundedWithMasterTimeoutZero) {
    MbusTcpSlaveProtocol engine;
    engine.setMasterTimeout(0);
    engine.setPort(0);
    ASSERT_EQ(engine.open("127.0.0.1"), 0);
    EXPECT_EQ(engine.serveOnce(), 0);
    RawMaster master(engine.getBoundPort());
    master.send(hexBytes("0001 0000"));  // an incomplete header is dropped after the same bound
    for (int pass = 0; pass < 10 && engine.getConnectionCount() == 0; ++pass) engine.serveOnce();
    ASSERT_EQ(engine.getConnectionCount(), 1);
    for (int pass = 0; pass < 10 && engine.getConnectionCount() == 1; ++pass) engine.serveOnce();
    EXPECT_EQ(engine.getConnectionCount(), 0);
    EXPECT_TRUE(master.closedByPeer());
}

// Out of descriptors, a waiting connection cannot be accepted; the engine must not wake up for it
// again and again meanwhile.
TEST(TcpAccept, FailingAcceptDoesNotSpin) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MbusTcpSlaveProtocol engine;
        engine.setMasterTimeout(300);
        engine.setPort(0);
        if (engine.open("127.0.0.1") != 0) ::_exit(100);
        RawMaster master(engine.getBoundPort());  // waits in the backlog
        if (!master.connected()) ::_exit(101);
        const int probe = ::dup(0);
        ::close(probe);
        rlimit limit{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        limit.rlim_max = saved.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(102);
        int passes = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
            engine.serveOnce();
            ++passes;
        }
        const int connections = engine.getConnectionCount();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // A spinning loop makes thousands of passes; a paused listener a handful.
        ::_exit(connections == 0 ? std::min(passes, 99) : 103);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LE(WEXITSTATUS(status), 20);
}

TEST(TcpExceptionText, NamesEveryCode) {
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(1), "Exception code 0x01: Illegal function");
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(4), "Exception code 0x04: Server device failure");
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(10), "Exception code 0x0A: Gateway path unavailable");
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(11),
              "Exception code 0x0B: Gateway target device failed to respond");
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(7), "Exception code 0x7: Unknown exception code.");
    EXPECT_EQ(MbusTcpSlaveProtocol::exceptionCodeText(0xAB), "Exception code 0xab: Unknown exception code.");
}

}  // namespace
