/*
 * Checks what the QV wrappers add to the serial engines: unsuccessful results turned into
 * exceptions, request counters, recent contact and the switch that drops exception replies. No
 * serving thread runs here. Each request is put into the pty first, then a single serveOnce call
 * handles it on the test's own thread, so any exception reaches the test directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "modbus/engine/MbusAsciiSlaveProtocolQV.h"
#include "modbus/engine/MbusRtuSlaveProtocolQV.h"
#include "tests/modbus/engine/serial/SerialTestSupport.h"
#include "tests/support/PtyPair.h"

using namespace std::chrono_literals;

namespace {

// Runs the call and returns the engine result carried by the expected exception, after checking
// the code and text shared by both wrappers. A call that does not throw fails the test and gives
// -1, while an exception of another type is not caught here.
template <typename Exception, typename Call>
int kitResultOf(Call call) {
    try {
        call();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code, 5);
        EXPECT_STREQ(e.what(), "Call to method in Modbus engine class returned unsuccessful result.");
        return e.kitResult;
    }
    ADD_FAILURE() << "no exception";
    return -1;
}

}  // namespace

TEST(MbusSerialWrappers, EngineResultsBecomeTheWrappersExceptions) {
    MbusRtuSlaveProtocolQV rtu;
    RecordingTable table;
    EXPECT_EQ(kitResultOf<MbusRtuSlaveProtocolQVException>([&] { rtu.registerDataTable(256, &table); }), 1);
    EXPECT_EQ(kitResultOf<MbusRtuSlaveProtocolQVException>([&] { rtu.serveOnce(); }), 2);
    EXPECT_EQ(kitResultOf<MbusRtuSlaveProtocolQVException>([&] { rtu.setMasterTimeout(100001); }), 1);
    // The largest time-out accepted, one below the value refused above.
    rtu.setMasterTimeout(100000);
    EXPECT_EQ(rtu.getMasterTimeout(), 100000);

    MbusAsciiSlaveProtocolQV ascii;
    EXPECT_EQ(kitResultOf<MbusAsciiSlaveProtocolQVException>([&] { ascii.serveOnce(); }), 2);
    // Every address, the broadcast address included: a serial engine refuses to open so.
    ascii.registerDataTable(-1, &table);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Opening through engine() bypasses the wrapper, so the refusal comes back as a plain result
    // and not as an exception.
    EXPECT_EQ(ascii.engine().open(pty.path().c_str(), 9600, 7, 1, 2), 5);
}

TEST(MbusSerialWrappers, RecentContactAndCountersFollowTheServedRequests) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    RecordingTable table;
    MbusRtuSlaveProtocolQV rtu;
    rtu.registerDataTable(3, &table);
    ASSERT_EQ(rtu.engine().open(pty.path().c_str(), 19200, 8, 1, 0), 0);
    EXPECT_FALSE(rtu.hasRecentContact());
    pty.send(withCrc({0x03, 0x03, 0x00, 0x00, 0x00, 0x01}));
    rtu.serveOnce();
    // One register makes a reply of seven bytes: address, function, byte count, two of data and
    // two of CRC.
    EXPECT_EQ(pty.receive().size(), 7u);
    EXPECT_TRUE(rtu.hasRecentContact());
    EXPECT_EQ(rtu.getAnsweredCount(), 1);
    EXPECT_EQ(rtu.getReceivedCount(), 1);
    rtu.resetAnsweredCount();
    rtu.resetReceivedCount();
    EXPECT_EQ(rtu.getAnsweredCount(), 0);
    EXPECT_EQ(rtu.getReceivedCount(), 0);

    // With exception replies dropped, an invalid request is served silently.
    rtu.enableDropExceptionReplies();
    // Quantity 0 makes the request invalid. serveOnce must still return normally, and the wait of
    // 200 ms confirms that nothing was sent.
    pty.send(withCrc({0x03, 0x03, 0x00, 0x00, 0x00, 0x00}));
    rtu.serveOnce();
    EXPECT_EQ(pty.receive(200ms).size(), 0u);
    rtu.disableDropExceptionReplies();
    pty.send(withCrc({0x03, 0x03, 0x00, 0x00, 0x00, 0x00}));
    rtu.serveOnce();
    EXPECT_EQ(pty.receive(), withCrc({0x03, 0x83, 0x02}));

    // Closing also forgets the recent contact, although a request was served moments before.
    rtu.close();
    EXPECT_FALSE(rtu.isOpen());
    EXPECT_FALSE(rtu.hasRecentContact());
}

TEST(MbusSerialWrappers, ATableExceptionPassesThroughUnchanged) {
    class Failing : public RecordingTable {
    public:
        int readHoldingRegisters(int, std::uint8_t[], int) override { throw std::logic_error("table"); }
    } table;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    MbusAsciiSlaveProtocolQV ascii;
    ascii.registerDataTable(1, &table);
    ASSERT_EQ(ascii.engine().open(pty.path().c_str(), 9600, 7, 1, 2), 0);
    // The bytes 01 03 00 00 00 01 add up to 5, and the LRC is its two's complement, FB.
    pty.send(std::string(":010300000001FB\r\n"));
    EXPECT_THROW(ascii.serveOnce(), std::logic_error);
    // The exception left the engine before any reply was written, so the master sees silence.
    EXPECT_EQ(pty.receive(200ms).size(), 0u);
}
