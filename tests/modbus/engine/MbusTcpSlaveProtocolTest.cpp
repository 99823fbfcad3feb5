#include <gtest/gtest.h>
#include <modbus.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <barrier>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/engine/MbusTcpSlaveProtocol.h"
#include "platform/WakeEvent.h"
#include "tests/modbus/engine/HexBytes.h"
#include "tests/modbus/engine/RecordingDataTable.h"
#include "tests/modbus/engine/TcpTestSupport.h"

std::mutex LogStore::mutex;
std::vector<CommunicationsLog::Entry> LogStore::entries;

namespace {

constexpr int kMasterTimeoutMs = 300;
// For tests whose masters pause inside a request: the pause must never reach the master time-out,
// however loaded the machine.
constexpr int kPatientMasterTimeoutMs = 5000;
// For a test that no expiry of an incomplete request may end: far beyond every bound of the test.
constexpr int kNeverMasterTimeoutMs = 24 * 60 * 60 * 1000;

// An engine serving unit 1 on a loopback port of its own, run by a thread of the fixture as a
// channel thread runs it: a wake event ends its waits, and the table, like a device, needs no
// wake-up for the master time-out watch, so that every wait lasts only as long as the engine's own
// deadlines. A derived fixture may change the settings below in its constructor.
class TcpEngine : public testing::Test {
protected:
    void SetUp() override {
        LogStore::clear();
        table.watchesTimeouts = false;
        engine.setWakeEvent(&wake);
        engine.setMasterTimeout(masterTimeoutMs);
        engine.setIdleCloseTime(idleCloseMs);
        engine.setLogHook(logHook);
        engine.registerDataTable(1, &table);
        // Take a free port, then open on it as configured, so the channel name is a real one.
        engine.setPort(0);
        ASSERT_EQ(engine.open("127.0.0.1"), 0);
        port = engine.getBoundPort();
        engine.close();
        engine.setPort(port);
        ASSERT_EQ(engine.open("127.0.0.1"), 0);
        server = std::thread([this] {
            wake.attach();
            while (!stop) {
                engine.serveOnce();
                connections = engine.getConnectionCount();
            }
            wake.detach();
        });
    }
    void TearDown() override {
        if (server.joinable()) stopServer();
        engine.close();
    }
    void stopServer() {
        stop = true;
        wake.signal();
        server.join();
    }
    std::string channel() const { return "127.0.0.1:" + std::to_string(port); }

    int masterTimeoutMs = kMasterTimeoutMs;
    int idleCloseMs = MbusTcpSlaveProtocol::kDefaultIdleCloseMs;
    MbusSlaveServer::LogHook logHook = &LogStore::hook;

    Platform::WakeEvent wake;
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
    modbus_set_response_timeout(master.get(), 10, 0);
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

class TcpFrames : public TcpEngine, public testing::WithParamInterface<FrameCase> {
protected:
    // A request sent in segments must survive the pauses between them; one left incomplete must
    // expire soon.
    TcpFrames() {
        if (GetParam().segments.size() > 1) masterTimeoutMs = kPatientMasterTimeoutMs;
    }
};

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
        const auto reply = master.receive(expected.size(), 10000);
        ASSERT_EQ(reply.size(), expected.size());
        EXPECT_EQ(toHex(reply), toHex(expected));
    }
    EXPECT_EQ(master.closedByPeer(c.closes ? 10000 : 100), c.closes);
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

// Keeps only the failed sends of a flood of replies: tens of thousands of entries pass the hook.
struct SendFailureLog {
    static inline std::atomic<int> failures{0};
    static inline std::mutex mutex;
    static inline std::vector<CommunicationsLog::Entry> entries;

    static void hook(CommunicationsLog::EntryPtr entry) {
        if (entry->errorMessage.rfind("send failed", 0) != 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(*entry));
        ++failures;
    }
};

// The loopback send buffer grows to megabytes before a send fails, and on a loaded machine a
// request may take retransmission times, backing off, to arrive whole, or be left torn by a master
// whose send gave up. Any master time-out could then close the connection before a reply fails to
// go out, so the engine gets one that the test never reaches: only the failed send ends it.
class TcpEngineFlooded : public TcpEngine {
protected:
    TcpEngineFlooded() {
        masterTimeoutMs = kNeverMasterTimeoutMs;
        logHook = &SendFailureLog::hook;
        // Whatever a data table leaves in errno must not pass for the reason of a failed send.
        table.leaveErrno = ENOENT;
        SendFailureLog::failures = 0;
        SendFailureLog::entries.clear();
    }
};

// Sends all of it, or fails once the engine has closed the connection (or stopped reading).
bool sendWhole(int socket, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A master that sends and never reads fills the engine's send buffer: the reply that cannot go out
// whole is logged with the reason the socket gave and ends that connection, since the master could
// not find the next frame.
TEST_F(TcpEngineFlooded, ReplyThatCannotBeSentWholeClosesTheConnection) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval patience{10, 0};  // a send that cannot go on for this long ends the flood
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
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
    for (int batch = 0; batch < 1000 && SendFailureLog::failures == 0; ++batch)
        if (!sendWhole(socket, burst)) break;
    ASSERT_TRUE(waitFor([] { return SendFailureLog::failures > 0; }));
    ASSERT_TRUE(waitFor([&] { return connections == 0; }));
    ::close(socket);
    stopServer();
    // The refused part of a reply leaves the socket's own reason: a full buffer.
    const std::regex expected("send failed with result=(-1|[0-9]+)\\(259\\), errno=" + std::to_string(EAGAIN));
    ASSERT_EQ(SendFailureLog::entries.size(), 1u);
    const auto& entry = SendFailureLog::entries[0];
    EXPECT_EQ(entry.direction, "Response");
    EXPECT_EQ(entry.length, 259u);
    EXPECT_TRUE(std::regex_match(entry.errorMessage, expected)) << entry.errorMessage;
    const int sent = std::stoi(entry.errorMessage.substr(std::string("send failed with result=").size()));
    EXPECT_LT(sent, 259);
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
        const auto reply = masters[i]->receive(11, i < 32 ? 10000 : 300);
        if (reply.size() == 11) {
            ++answered;
            EXPECT_EQ(reply[1], i);
        }
    }
    EXPECT_EQ(answered, 32);
    EXPECT_TRUE(waitFor([&] { return connections == 32; }));
    masters[0]->close();
    const auto reply = masters[32]->receive(11, 10000);
    ASSERT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply[1], 32);
}

// Masters that connect at the same moment: none may find the listen queue full, since a refused
// connect is tried again only after a second (libmodbus gives up by default after half of one).
TEST_F(TcpEngine, ThirtyTwoMastersConnectingAtOnceAreAllAnswered) {
    constexpr int kMasters = MbusTcpSlaveProtocol::kMaxClients;
    std::barrier released(kMasters);
    std::barrier finished(kMasters);
    std::atomic<int> connected{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> masters;
    for (int i = 0; i < kMasters; ++i) {
        masters.emplace_back([&, i] {
            Master master(modbus_new_tcp("127.0.0.1", port));
            modbus_set_slave(master.get(), 1);
            // The kernel completes a queued connect by itself, whatever the engine is doing; a
            // connect dropped from a full queue is retried after a second.
            modbus_set_response_timeout(master.get(), 0, 900000);
            released.arrive_and_wait();
            if (modbus_connect(master.get()) == 0) {
                ++connected;
                modbus_set_response_timeout(master.get(), 10, 0);
                std::uint16_t value = 0;
                if (modbus_read_registers(master.get(), i, 1, &value) == 1 && value == i + 1) ++answered;
            }
            finished.arrive_and_wait();  // all of them connected at the same time
        });
    }
    for (auto& master : masters) master.join();
    EXPECT_EQ(connected, kMasters);
    EXPECT_EQ(answered, kMasters);
}

// The listening socket of an engine, found among the process's descriptors by its port.
int listenerOf(std::uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in local{};
        socklen_t addressLength = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &addressLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port)
            return fd;
    }
    return -1;
}

// For a listening socket the kernel reports its queue: the connections waiting and the most it holds.
tcp_info queueOf(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info;
}

TEST(TcpAccept, TakesEveryWaitingMasterInOnePass) {
    MbusTcpSlaveProtocol engine;
    engine.setPort(0);
    ASSERT_EQ(engine.open("127.0.0.1"), 0);
    const int listener = listenerOf(engine.getBoundPort());
    ASSERT_GE(listener, 0);
    int systemLimit = SOMAXCONN;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(file, "%d", &systemLimit) != 1) systemLimit = SOMAXCONN;
        std::fclose(file);
    }
    // Otherwise the connects below would wait for retransmissions.
    ASSERT_GE(static_cast<int>(queueOf(listener).tcpi_sacked), 40) << "the listen queue's length";
    EXPECT_EQ(static_cast<int>(queueOf(listener).tcpi_sacked), systemLimit);

    std::vector<std::unique_ptr<RawMaster>> masters;
    for (int i = 0; i < 40; ++i) {
        masters.push_back(std::make_unique<RawMaster>(engine.getBoundPort()));
        ASSERT_TRUE(masters.back()->connected()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return queueOf(listener).tcpi_unacked == 40; }));
    EXPECT_EQ(engine.serveOnce(), 0);
    EXPECT_EQ(engine.getConnectionCount(), MbusTcpSlaveProtocol::kMaxClients);
    EXPECT_EQ(queueOf(listener).tcpi_unacked, 8u) << "the rest wait for a slot";
}

// Idle connections give way after a second here (ten in the product).
class TcpEngineIdle : public TcpEngine {
protected:
    static constexpr int kIdleMs = 1000;
    TcpEngineIdle() { idleCloseMs = kIdleMs; }

    static void ask(RawMaster& master, int id) {
        master.send({static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1});
    }
    static bool answered(RawMaster& master, int id) {
        const auto reply = master.receive(11, 10000);
        return reply.size() == 11 && reply[0] == (id >> 8 & 0xFF) && reply[1] == (id & 0xFF);
    }
    std::vector<CommunicationsLog::Entry> idleCloses() const {
        std::vector<CommunicationsLog::Entry> found;
        for (auto& entry : LogStore::snapshot())
            if (entry.errorMessage.rfind("Idle connection closed for a waiting master after ", 0) == 0)
                found.push_back(entry);
        return found;
    }
};

TEST_F(TcpEngineIdle, TheLongestSilentConnectionGivesWayToAWaitingMaster) {
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawMaster>> silent;
    for (int i = 0; i < MbusTcpSlaveProtocol::kMaxClients; ++i) silent.push_back(std::make_unique<RawMaster>(port));
    ASSERT_TRUE(waitFor([&] { return connections == MbusTcpSlaveProtocol::kMaxClients; }));

    Master waiting = connectMaster(port);  // taken into the queue, served once a slot is free
    ASSERT_TRUE(waiting);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(waiting.get(), 4, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 5);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(kIdleMs - 10));
    EXPECT_TRUE(silent[0]->closedByPeer(10000)) << "the first to connect has been silent longest";

    // Read while serving: stopping the server wakes it with a connect, which would be one more
    // waiting master.
    const auto closes = idleCloses();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].direction, "Request");
    EXPECT_EQ(closes[0].master, "127.0.0.1");
    EXPECT_EQ(closes[0].channelName, channel());
    EXPECT_EQ(closes[0].length, 0u);
    EXPECT_EQ(closes[0].unitId, 0);
    const std::regex text("Idle connection closed for a waiting master after ([0-9]+) ms");
    std::smatch silence;
    ASSERT_TRUE(std::regex_match(closes[0].errorMessage, silence, text)) << closes[0].errorMessage;
    EXPECT_GE(std::stoi(silence[1]), kIdleMs);
}

TEST_F(TcpEngineIdle, AMasterThatTalksKeepsItsSlot) {
    constexpr int kMasters = MbusTcpSlaveProtocol::kMaxClients;
    std::vector<std::unique_ptr<RawMaster>> masters;
    for (int i = 0; i < kMasters; ++i) masters.push_back(std::make_unique<RawMaster>(port));
    ASSERT_TRUE(waitFor([&] { return connections == kMasters; }));
    // Every master talks after this moment, so none can have been silent long enough before
    // the idle close time has passed on this clock.
    const auto talked = std::chrono::steady_clock::now();
    for (int i = 0; i < kMasters; ++i) {
        ask(*masters[i], i);
        ASSERT_TRUE(answered(*masters[i], i)) << i;
    }
    RawMaster waiting(port);
    ASSERT_TRUE(waiting.connected());
    ask(waiting, 0x100);
    const auto early = talked + std::chrono::milliseconds(kIdleMs - 200);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(early - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        EXPECT_TRUE(waiting.receive(11, static_cast<int>(left.count())).empty());
    }
    // All but the first go on talking; the first is the one to give way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // so that their ticks differ
    for (int i = 1; i < kMasters; ++i) {
        ask(*masters[i], i);
        ASSERT_TRUE(answered(*masters[i], i)) << i;
    }
    EXPECT_TRUE(answered(waiting, 0x100));
    EXPECT_TRUE(masters[0]->closedByPeer(10000));
    for (int i = 1; i < kMasters; ++i) {
        ask(*masters[i], 0x200 + i);
        EXPECT_TRUE(answered(*masters[i], 0x200 + i)) << i;
    }
    EXPECT_EQ(idleCloses().size(), 1u);
}

// Idle connections would give way only after two minutes here: what gives way at once is a master
// that no longer takes its replies, the sign of one that is gone.
class TcpEngineGone : public TcpEngineIdle {
protected:
    TcpEngineGone() { idleCloseMs = 120000; }

    std::vector<std::string> givenWay() const {
        std::vector<std::string> texts;
        for (auto& entry : LogStore::snapshot())
            if (entry.errorMessage.find("closed for a waiting master") != std::string::npos)
                texts.push_back(entry.errorMessage);
        return texts;
    }
    static std::size_t responses() {
        std::size_t count = 0;
        for (auto& entry : LogStore::snapshot()) count += entry.direction == "Response" ? 1 : 0;
        return count;
    }
};

TEST_F(TcpEngineGone, AMasterLeavingItsRepliesUnacknowledgedGivesWayAtOnce) {
    // A master with a small window that asks for more than it ever reads: the rest of its replies
    // stay in the engine's send queue, unacknowledged.
    RawMaster stuck(port, 2048);
    ASSERT_TRUE(stuck.connected());
    constexpr int kRequests = 24;  // 6216 bytes of replies
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kRequests; ++i) {
        const auto request = hexBytes("0001 0000 0006 01 03 0000 007D");
        burst.insert(burst.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(sendWhole(stuck.handle(), burst));
    ASSERT_TRUE(waitFor([] { return responses() == kRequests; }));

    std::vector<std::unique_ptr<RawMaster>> silent;
    for (int i = 1; i < MbusTcpSlaveProtocol::kMaxClients; ++i) {
        silent.push_back(std::make_unique<RawMaster>(port));
        ask(*silent.back(), i);
        ASSERT_TRUE(answered(*silent.back(), i)) << i;
    }
    RawMaster waiting(port);
    ask(waiting, 0x100);
    const auto reply = waiting.receive(11, 20000);
    ASSERT_EQ(reply.size(), 11u) << "the waiting master is answered long before the idle close time";
    EXPECT_EQ(reply[1], 0x00);

    const auto closes = givenWay();
    ASSERT_EQ(closes.size(), 1u);
    const std::regex text("Unresponsive connection closed for a waiting master: reply unacknowledged after ([0-9]+) ms");
    std::smatch silence;
    ASSERT_TRUE(std::regex_match(closes[0], silence, text)) << closes[0];
    EXPECT_GE(std::stoi(silence[1]), 1000);
    // Silent masters that took their replies keep their slots.
    for (int i = 0; i < static_cast<int>(silent.size()); ++i) {
        ask(*silent[i], 0x200 + i);
        EXPECT_TRUE(answered(*silent[i], 0x200 + i)) << i;
    }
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

// Without a wake event every wait is bounded by the master time-out, so that a caller that polls
// a flag of its own gets its turn; with one, an idle engine waits until the handle is signalled,
// and for the watch only when a table asks for it.
TEST(TcpWait, IsBoundedWithoutAWakeHandleAndEndedByIt) {
    RecordingDataTable table;
    MbusTcpSlaveProtocol engine;
    engine.setMasterTimeout(200);
    engine.registerDataTable(1, &table);
    engine.setPort(0);
    ASSERT_EQ(engine.open("127.0.0.1"), 0);
    EXPECT_EQ(engine.serveOnce(), 0);
    EXPECT_EQ(engine.serveOnce(), 0);
    EXPECT_GE(table.masterTimeouts, 1);

    Platform::WakeEvent wake;
    engine.setWakeEvent(&wake);
    // A watching table still ends waits at its time-out.
    EXPECT_EQ(engine.serveOnce(), 0);

    table.watchesTimeouts = false;
    std::atomic<bool> returned{false};
    std::thread serving([&] {
        wake.attach();
        engine.serveOnce();
        returned = true;
        wake.detach();
    });
    // Far beyond the time-out of the watch, the pass still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(returned);
    wake.signal();
    serving.join();
    EXPECT_TRUE(returned);
    // Left signalled, the event ends every pass at once until its owner clears it.
    EXPECT_EQ(engine.serveOnce(), 0);
    wake.clear();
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
