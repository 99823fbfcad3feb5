// Real Modbus masters on a serial line: mbpoll and libmodbus for RTU, pymodbus for ASCII.
#include <gtest/gtest.h>
#include <modbus.h>

#include <boost/json.hpp>
#include <cerrno>
#include <map>
#include <regex>

#include "modbus/engine/MbusAsciiSlaveProtocol.h"
#include "modbus/engine/MbusRtuSlaveProtocol.h"
#include "tests/modbus/engine/serial/SerialTestSupport.h"
#include "tests/modbus/engine/serial/SocatLine.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh line, two tables and one engine of each kind, and opens just the engine
// it needs. Members are destroyed in reverse order of declaration, so the engines go before the
// tables whose addresses they were given, and the line goes last. Keep that order when adding
// members.
class SerialPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok()) << "socat could not make a pty pair";
        // References 1 to 5 start as 11, 22, 33, 44 and 55, and the read checks below rely on
        // these values. Everything else in the tables starts as zero.
        for (int ref = 1; ref <= 5; ++ref) table.setRegister(ref, static_cast<std::uint16_t>(ref * 11));
        rtu.setMasterTimeout(100);
        // Also the longest pause inside an ASCII frame, which the relay may stretch on a loaded machine.
        ascii.setMasterTimeout(1000);
    }

    // The values mbpoll prints as "[ref]: value".
    static std::map<int, long> mbpollValues(const std::string& output) {
        // A line such as "[3]: 33" becomes the entry {3, 33}, and text without that pattern is
        // skipped. Output with no values at all gives an empty map, which is how the tests
        // recognise a request that went unanswered.
        std::map<int, long> values;
        std::regex entry(R"(\[(\d+)\]:\s+(-?\d+))");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), entry);
             it != std::sregex_iterator(); ++it) {
            values[std::stoi((*it)[1])] = std::stol((*it)[2]);
        }
        return values;
    }
    // The master's time-out waits for an answer that is due; only a request that must go
    // unanswered is given a short one.
    std::string mbpoll(const std::string& arguments, int& status, const char* timeout = "5") {
        // The option -1 makes mbpoll poll once and exit instead of repeating. Its error output is
        // merged into the returned text, so a failed expectation can show what the master
        // complained about.
        return runCommand("mbpoll -m rtu -b 9600 -P none -1 -o " + std::string(timeout) + " " + arguments + " " +
                              line.masterPath() + " 2>&1",
                          status);
    }
    // Values to write have to follow the device name on the command line, so they cannot be passed
    // through the arguments of mbpoll().
    std::string mbpollWrite(const std::string& arguments, const std::string& values, int& status) {
        return runCommand("mbpoll -m rtu -b 9600 -P none -1 -o 5 " + arguments + " " +
                              line.masterPath() + " " + values + " 2>&1",
                          status);
    }

    SocatLine line;
    RecordingTable table;
    RecordingTable second;
    MbusRtuSlaveProtocol rtu;
    MbusAsciiSlaveProtocol ascii;
};

}  // namespace

TEST_F(SerialPeers, RtuAnswersMbpoll) {
    ASSERT_EQ(rtu.registerDataTable(1, &table), 0);
    ASSERT_EQ(rtu.open(line.slavePath().c_str(), 9600, 8, 1, 0), 0);
    // The engine must be open before the loop starts: serveOnce on a closed engine gives a
    // non-zero result, and the loop then records it and ends.
    ServeLoop<MbusRtuSlaveProtocol> loop(rtu);
    int status = -1;

    // Type 4 selects holding registers. mbpoll counts references from 1, as the table does, so no
    // shift is needed between the two.
    std::string out = mbpoll("-a 1 -t 4 -r 1 -c 5", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(mbpollValues(out), (std::map<int, long>{{1, 11}, {2, 22}, {3, 33}, {4, 44}, {5, 55}}))
        << out;

    // Two values starting at reference 3 replace the 33 and 44 set up by the fixture.
    out = mbpollWrite("-a 1 -t 4 -r 3", "77 88", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(table.getRegister(3), 77);
    EXPECT_EQ(table.getRegister(4), 88);

    // Type 0 selects coils. Reading references 1 to 3 afterwards shows that the write set coil 2
    // and left its neighbours alone.
    out = mbpollWrite("-a 1 -t 0 -r 2", "1", status);
    EXPECT_EQ(status, 0) << out;
    out = mbpoll("-a 1 -t 0 -r 1 -c 3", status);
    EXPECT_EQ(mbpollValues(out), (std::map<int, long>{{1, 0}, {2, 1}, {3, 0}})) << out;

    // Another slave's address: no reply, the master times out.
    out = mbpoll("-a 2 -t 4 -r 1 -c 1", status, "0.5");
    EXPECT_TRUE(mbpollValues(out).empty()) << out;
    // Stopping joins the serving thread, so no further result can arrive between here and the
    // check. The request for the other address must not have counted as a failure either.
    loop.stop();
    EXPECT_TRUE(loop.failures().empty());
}

TEST_F(SerialPeers, RtuAnswersLibmodbus) {
    ASSERT_EQ(rtu.registerDataTable(1, &table), 0);
    ASSERT_EQ(rtu.registerDataTable(2, &second), 0);
    // The final 2 is matched by the 'E' given to libmodbus below, so both ends use even parity.
    // The mbpoll test pairs 0 with "none".
    ASSERT_EQ(rtu.open(line.slavePath().c_str(), 19200, 8, 1, 2), 0);
    ServeLoop<MbusRtuSlaveProtocol> loop(rtu);

    modbus_t* ctx = modbus_new_rtu(line.masterPath().c_str(), 19200, 'E', 8, 1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(ctx, 5, 0);
    modbus_set_slave(ctx, 1);

    // libmodbus addresses start at 0 and the table's references at 1, so address 0 is reference 1.
    // Three registers are overwritten, and the fifth still holds the fixture's 55.
    const std::uint16_t written[] = {0x0102, 0x0304, 0xFFFF};
    EXPECT_EQ(modbus_write_registers(ctx, 0, 3, written), 3) << modbus_strerror(errno);
    std::uint16_t regs[10] = {};
    ASSERT_EQ(modbus_read_registers(ctx, 0, 5, regs), 5) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0x0102);
    EXPECT_EQ(regs[2], 0xFFFF);
    EXPECT_EQ(regs[4], 55);
    EXPECT_EQ(modbus_write_register(ctx, 9, 0xBEEF), 1);
    EXPECT_EQ(table.getRegister(10), 0xBEEF);

    EXPECT_EQ(modbus_write_bit(ctx, 7, 1), 1);
    // Ten coils need two data bytes, 0x8D and 0x01, with the first coil in the lowest bit. This
    // exercises a last byte that is only partly used.
    const std::uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    EXPECT_EQ(modbus_write_bits(ctx, 10, 10, bits), 10);
    std::uint8_t readBack[20] = {};
    ASSERT_EQ(modbus_read_bits(ctx, 0, 20, readBack), 20);
    // Address 7 was set on its own above, and address 6 beside it must have stayed clear.
    EXPECT_EQ(readBack[7], 1);
    EXPECT_EQ(readBack[6], 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(readBack[10 + i], bits[i]) << i;

    // The table serves no input registers: exception 2.
    EXPECT_EQ(modbus_read_input_registers(ctx, 0, 1, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);

    table.setRegister(31, 0x1234);
    // The AND mask keeps 0x0030 of 0x1234, and the OR mask adds 0x0F00 where the AND mask is
    // clear, so the register ends as 0x0F30.
    EXPECT_EQ(modbus_mask_write_register(ctx, 30, 0x00F0, 0x0F00), 1);
    EXPECT_EQ(table.getRegister(31), (0x1234 & 0x00F0) | (0x0F00 & ~0x00F0));

    // Written before it is read.
    const std::uint16_t pair[] = {0xAAAA, 0x5555};
    std::uint16_t got[2] = {};
    EXPECT_EQ(modbus_write_and_read_registers(ctx, 40, 2, pair, 40, 2, got), 2);
    EXPECT_EQ(got[0], 0xAAAA);
    EXPECT_EQ(got[1], 0x5555);

    std::uint8_t id[64] = {};
    int n = modbus_report_slave_id(ctx, sizeof id, id);
    // Six characters of identification and one run indicator byte. The table's getRunIndicator
    // returns 1, which goes out as 0xFF.
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 6), "QV-SIM");
    EXPECT_EQ(id[6], 0xFF);

    // A request the library refuses to build itself: quantity 0.
    const std::uint8_t raw[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
    ASSERT_GT(modbus_send_raw_request(ctx, raw, sizeof raw), 0);
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    // An exception reply has five bytes: address, function with the high bit set (0x03 becomes
    // 0x83), exception code and two CRC bytes.
    EXPECT_EQ(modbus_receive_confirmation(ctx, rsp), 5);
    EXPECT_EQ(rsp[1], 0x83);
    EXPECT_EQ(rsp[2], 0x02);

    // Broadcast: both slaves take the write, nobody answers.
    modbus_set_slave(ctx, MODBUS_BROADCAST_ADDRESS);
    modbus_set_response_timeout(ctx, 0, 300000);  // no answer is due
    int rc = modbus_write_register(ctx, 49, 4321);
    // Both outcomes are accepted: the library may return at once after a broadcast, or wait for a
    // reply and time out.
    EXPECT_TRUE(rc == 1 || (rc == -1 && errno == ETIMEDOUT)) << modbus_strerror(errno);
    modbus_set_response_timeout(ctx, 5, 0);
    const auto served = std::chrono::steady_clock::now() + 10s;
    // Without a reply nothing tells the master when the write has been carried out, so both tables
    // are polled for up to ten seconds. The expectations after the loop report a table that never
    // changed.
    while ((table.getRegister(50) != 4321 || second.getRegister(50) != 4321) &&
           std::chrono::steady_clock::now() < served) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(table.getRegister(50), 4321);
    EXPECT_EQ(second.getRegister(50), 4321);
    // Reading through slave 2 shows that the broadcast reached the second table and not just the
    // first.
    modbus_set_slave(ctx, 2);
    std::uint16_t fromSecond = 0;
    EXPECT_EQ(modbus_read_registers(ctx, 49, 1, &fromSecond), 1) << modbus_strerror(errno);
    EXPECT_EQ(fromSecond, 4321);

    modbus_close(ctx);
    modbus_free(ctx);
    loop.stop();
    EXPECT_TRUE(loop.failures().empty());
}

TEST_F(SerialPeers, AsciiAnswersPymodbus) {
    ASSERT_EQ(ascii.registerDataTable(1, &table), 0);
    ASSERT_EQ(ascii.open(line.slavePath().c_str(), 9600, 7, 1, 2), 0);
    // Gives the mask write a known starting value before the script runs.
    table.setRegister(31, 0x1234);
    ServeLoop<MbusAsciiSlaveProtocol> loop(ascii);
    int status = -1;
    std::string out =
        runCommand("/usr/bin/python3 " QV_ASCII_MASTER " " + line.masterPath() + " 2>&1", status);
    // The script has exited by now. Joining the serving thread here also makes the table checks
    // below final.
    loop.stop();
    // Checked before parsing, since a failed script may have printed an error message instead of
    // the JSON object.
    ASSERT_EQ(status, 0) << out;
    boost::json::object r = boost::json::parse(out).as_object();
    using boost::json::value;
    EXPECT_EQ(r["read"], boost::json::parse("[11, 22, 33]")) << out;
    EXPECT_EQ(r["write"], value(1234)) << out;
    EXPECT_EQ(r["writeMany"], value(3)) << out;
    EXPECT_EQ(r["readBack"], boost::json::parse("[1, 2, 3]")) << out;
    EXPECT_EQ(r["coils"], boost::json::parse("[0, 0, 0, 0, 1, 0, 0, 0]")) << out;
    EXPECT_EQ(r["outside"], boost::json::parse(R"({"exception": 2})")) << out;
    EXPECT_EQ(r["readWrite"], boost::json::parse("[7, 8]")) << out;
    EXPECT_EQ(r["maskWrite"], value(true)) << out;
    EXPECT_EQ(table.getRegister(31), (0x1234 & 0x00F0) | (0x0F00 & ~0x00F0));
    // Just the six characters supplied by the table are compared, and whatever follows them is
    // left open.
    EXPECT_EQ(r["slaveId"].as_string().subview().substr(0, 6), "QV-SIM") << out;
    // The table knows no identification objects.
    EXPECT_EQ(r["deviceInfo"], boost::json::parse(R"({"exception": 2})")) << out;
    // Reference 6 lies outside the five registers set up by the fixture, so this value can only
    // come from the script's write.
    EXPECT_EQ(table.getRegister(6), 1234);
}
