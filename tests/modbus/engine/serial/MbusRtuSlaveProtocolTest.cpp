/*
 * Exercises the RTU slave engine and the serial port class beneath it on a PtyPair, with the test
 * as the master. In RTU a frame has no end mark: it ends by the length its function code implies
 * or by a silence that depends on the baud rate, so many tests here are about time. They send
 * bytes with pauses, strays or endless chatter and check both the reply and how long a pass took.
 * Where a ServeLoop runs, it is stopped before counters or tables are examined; other tests call
 * serveOnce themselves.
 */
#include "modbus/engine/MbusRtuSlaveProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modbus/engine/MbusAsciiSlaveProtocol.h"
#include "tests/modbus/engine/serial/SerialTestSupport.h"
#include "tests/support/PtyPair.h"

using namespace std::chrono_literals;

namespace {

class RtuLine : public ::testing::Test {
protected:
    // The port is left closed here, because tests choose their own baud rate and some settings are
    // refused once it is open.
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        engine.setMasterTimeout(100);  // the serve loop sees its stop flag that often
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void open(int baudRate = 9600) {
        ASSERT_EQ(engine.registerDataTable(1, &table), 0);
        ASSERT_EQ(engine.open(pty.path().c_str(), baudRate, 8, 1, 0), 0);
    }
    // Sends a request (CRC appended) and returns what comes back.
    Bytes ask(const Bytes& frame, std::chrono::milliseconds wait = 1000ms) {
        pty.send(withCrc(frame));
        return pty.receive(wait);
    }

    // The engine is declared last and so destroyed first, before the table and the line it uses.
    PtyPair pty;
    RecordingTable table;
    MbusRtuSlaveProtocol engine;
};

}  // namespace

// Walks through the result codes of open in an order where each step removes the reason for the
// refusal before it.
TEST(MbusRtuSlaveProtocolOpen, Results) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    RecordingTable table;
    const char* path = pty.path().c_str();
    {
        MbusRtuSlaveProtocol e;
        EXPECT_EQ(e.open(path, 9600, 8, 1, 0), 4) << "no data table";
        e.registerDataTable(0, &table);
        EXPECT_EQ(e.open(path, 9600, 8, 1, 0), 5) << "table at the broadcast address";
        // Registering null takes the table away from address 0; otherwise the calls below would
        // still return 5.
        e.registerDataTable(0, nullptr);
        e.registerDataTable(1, &table);
        EXPECT_EQ(e.open(path, 9600, 7, 1, 0), 1) << "RTU takes 8 data bits only";
        EXPECT_EQ(e.open("/dev/does-not-exist-qv", 9600, 8, 1, 0), 66);
        EXPECT_EQ(e.open("", 9600, 8, 1, 0), 66);
        EXPECT_EQ(e.open("COM200", 9600, 8, 1, 0), 66);  // /dev/ttyS199
        EXPECT_EQ(e.open(path, 9600, 8, 1, 3), 1) << "parity 3";
        EXPECT_EQ(e.open(path, 9600, 8, 3, 0), 1) << "stop bits 3";
        // No rate is no lasting verdict (66 is retried), and nothing divides by it.
        EXPECT_EQ(e.open(path, 0, 8, 1, 0), 66);
        EXPECT_EQ(e.open(path, -1, 8, 1, 0), 66);
        // None of the refused calls may leave the port half open.
        EXPECT_FALSE(e.isOpen());

        EXPECT_EQ(e.open(path, 19200, 8, 2, 2), 0);
        EXPECT_TRUE(e.isOpen());
        EXPECT_EQ(e.open(path, 19200, 8, 1, 0), 2) << "already open";
        EXPECT_EQ(e.setRtsDelay(10), 2) << "while open";

        // Two engines compete for one device: the second is turned away while the first has it
        // open, and gets it as soon as the first closes.
        MbusAsciiSlaveProtocol other;
        other.registerDataTable(1, &table);
        EXPECT_EQ(other.open(path, 9600, 7, 1, 2), 67) << "the port is held by the first engine";
        e.close();
        EXPECT_FALSE(e.isOpen());
        EXPECT_EQ(other.open(path, 9600, 7, 1, 2), 0) << "ASCII takes 7 data bits";
    }
    MbusRtuSlaveProtocol e;
    EXPECT_EQ(e.setRtsDelay(100001), 1);
    // The limit itself is allowed; one more, as above, is refused.
    EXPECT_EQ(e.setRtsDelay(100000), 0);
    EXPECT_EQ(e.setRtsDelay(0), 0);
    const wchar_t wide[] = {L'/', L'd', L'e', L'v', L'/', L'n', L'o', L'-', 0x00E9, L'\0'};
    e.registerDataTable(1, &table);
    EXPECT_EQ(e.open(wide, 9600, 8, 1, 0), 66);
    // The wide path is turned into UTF-8, where 00E9 becomes the two bytes C3 A9, and it is kept
    // in the context although the open failed.
    EXPECT_EQ(e.getTransactionContext().peerAddress, std::string("/dev/no-\xC3\xA9"));
    EXPECT_EQ(e.serveOnce(), 2) << "not open";
}

TEST(MbusSerialPort, AFailingDeviceIsAPortErrorNotRefusedSettings) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    MbusSerialPort port;
    std::uint8_t b = 0;
    EXPECT_EQ(port.read(b, 1000), MbusSerialPort::kNotOpen);
    EXPECT_EQ(port.configure(9600, 8, 1, 0), MbusSerialPort::kNotOpen);
    EXPECT_EQ(port.open("COM250"), MbusSerialPort::kNoSuchPort);
    ASSERT_EQ(port.open(pty.path().c_str()), MbusSerialPort::kSuccess);
    EXPECT_EQ(port.getBaudRate(), 9600);
    EXPECT_EQ(port.configure(9600, 8, 1, 3), MbusSerialPort::kUnsupportedSettings);
    // A quiet line gives a time-out, which also shows that the refused settings just before did
    // not close the port.
    EXPECT_EQ(port.read(b, 1000), MbusSerialPort::kTimeout);
    // A device that fails (here: hung up) may heal, so it must not look like settings that never do.
    pty.closeMaster();
    // The same settings that a working port takes now fail with another code than the parity
    // refused above, so a caller can tell a case worth retrying from a hopeless one.
    EXPECT_EQ(port.configure(9600, 8, 1, 0), MbusSerialPort::kSystemCallFailed);
    EXPECT_EQ(port.read(b, 1000000), MbusSerialPort::kSystemCallFailed);
    const std::uint8_t out[] = {1, 2, 3};
    EXPECT_EQ(port.write(out, 3, 1000), MbusSerialPort::kSystemCallFailed);
    port.close();
    EXPECT_FALSE(port.isOpen());
}

TEST(MbusRtuSlaveProtocolOpen, CharacterTimeOutOfEveryBaudRate) {
    struct Case {
        int baudRate;
        int charTimeoutUs;  // four characters of 11 bits, at least 2000
        int readMs;         // what a read waits, rounded up to whole milliseconds
    };
    const Case cases[] = {
        {110, 400000, 400}, {300, 146667, 147}, {600, 73333, 74},  {1200, 36667, 37},
        {2400, 18333, 19},  {4800, 9167, 10},   {9600, 4583, 5},   {14400, 3056, 4},
        {19200, 2292, 3},   {38400, 2000, 2},   {57600, 2000, 2},  {115200, 2000, 2},
        {128000, 2000, 2},  {256000, 2000, 2},
    };
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    RecordingTable table;
    for (const Case& c : cases) {
        // 44 bits at 9600 baud take 44000000 / 9600 = 4583 microseconds, rounded to the nearest.
        // At 38400 it would be 1146, so the floor of 2000 applies.
        EXPECT_EQ(MbusRtuSlaveProtocol::charTimeoutFor(c.baudRate), c.charTimeoutUs) << c.baudRate;
        // Checks the table's own columns against each other: 4583 + 999 = 5582, which divides down
        // to 5 ms.
        EXPECT_EQ((c.charTimeoutUs + 999) / 1000, c.readMs) << c.baudRate;
        // A new engine for each rate; it goes out of scope at the end of the pass, which frees the
        // port for the next one.
        MbusRtuSlaveProtocol e(250);
        e.registerDataTable(1, &table);
        ASSERT_EQ(e.open(pty.path().c_str(), c.baudRate, 8, 1, 0), 0) << c.baudRate;
        EXPECT_EQ(e.getCharTimeout(), c.charTimeoutUs + 250) << "extra frame delay";
        EXPECT_EQ(e.getPort().getBaudRate(), c.baudRate);
    }
    // A rate of zero gets the floor instead of a division by zero.
    EXPECT_EQ(MbusRtuSlaveProtocol::charTimeoutFor(0), 2000);
}

TEST_F(RtuLine, AnswersRequestsAndWrites) {
    open();
    table.setRegister(1, 0x1234);
    table.setRegister(10, 0xBEEF);
    ServeLoop<MbusRtuSlaveProtocol> loop(engine);

    // Ten registers from address 0, so registers 1 to 10 and 20 (0x14) data bytes.
    Bytes reply = ask({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    Bytes expected{0x01, 0x03, 0x14, 0x12, 0x34};
    // Nine registers fill 18 bytes behind the three header bytes; those not set by the test read
    // as zero, and register 10 follows.
    expected.resize(3 + 18, 0x00);
    expected.push_back(0xBE);
    expected.push_back(0xEF);
    EXPECT_EQ(reply, withCrc(expected));

    EXPECT_EQ(ask({0x01, 0x06, 0x00, 0x04, 0xAB, 0xCD}), withCrc({0x01, 0x06, 0x00, 0x04, 0xAB, 0xCD}));
    EXPECT_EQ(table.getRegister(5), 0xABCD);
    // An address the table does not hold: exception 2.
    EXPECT_EQ(ask({0x01, 0x03, 0x00, 0x64, 0x00, 0x01}), withCrc({0x01, 0x83, 0x02}));
    // FC 8 has no implied length: it ends by silence and is echoed.
    EXPECT_EQ(ask({0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0x56}),
              withCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0x56}));
    loop.stop();
    EXPECT_TRUE(loop.failures().empty());
    // The exception reply counts as an answer like the other three.
    EXPECT_EQ(engine.getAnsweredCount(), 4);
    EXPECT_EQ(table.lastPeer(), pty.path());
    EXPECT_EQ(table.lastProtocol(), 0);
}

TEST_F(RtuLine, BadFramesGetNoReplyAndTheNextRequestIsAnswered) {
    open();
    const Bytes good = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    Bytes badCrc = good;
    // Byte 6 is the first of the two CRC bytes, so the request itself stays intact.
    badCrc[6] ^= 0xFF;
    Bytes tooLong(300, 0x00);
    tooLong[0] = 0x01;
    // Function code 8 implies no length, so the decoder keeps collecting until the frame is too
    // long.
    tooLong[1] = 0x08;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"three bytes", {0x01, 0x03, 0x00}},
        {"wrong crc", badCrc},
        {"longer than 255 bytes", tooLong},
        {"another slave", withCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01})},
    };
    ServeLoop<MbusRtuSlaveProtocol> loop(engine);
    for (const Case& c : cases) {
        pty.send(c.bytes);
        EXPECT_EQ(pty.receive(300ms), Bytes{}) << c.name;
        std::this_thread::sleep_for(20ms);  // the silence that ends the frame
        pty.send(good);
        // Address, function code, byte count, two data bytes and two CRC bytes.
        EXPECT_EQ(pty.receive().size(), 7u) << "after " << c.name;
    }
    loop.stop();
    EXPECT_EQ(engine.getAnsweredCount(), 4) << "the other slave's frame is not counted";
    const auto& errors = engine.getErrorCounts();
    EXPECT_EQ(errors.incompleteFrames, 1);
    EXPECT_EQ(errors.checksumErrors, 1);
    EXPECT_EQ(errors.overruns, 1);
    // The good requests only read, so a write here would have come from one of the bad frames.
    EXPECT_TRUE(table.takeWrites().empty());
}

TEST_F(RtuLine, FunctionCodesWithALengthEndWithoutWaitingForSilence) {
    open();
    ServeLoop<MbusRtuSlaveProtocol> loop(engine);
    // Two stray bytes right behind the request: a frame ended by its length is answered, one
    // that waits for silence swallows them and fails its CRC.
    Bytes read = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    read.push_back(0x55);
    read.push_back(0x55);
    pty.send(read);
    EXPECT_EQ(pty.receive(), withCrc({0x01, 0x03, 0x02, 0x00, 0x00}));

    Bytes echo = withCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34});
    echo.push_back(0x55);  // not 00 00: that would be the CRC of the frame with its CRC
    echo.push_back(0x55);
    pty.send(echo);
    // The strays became part of the frame, so its CRC no longer fits and no echo comes back.
    EXPECT_EQ(pty.receive(300ms), Bytes{});
    loop.stop();
}

TEST_F(RtuLine, ThePauseBetweenCharactersFollowsTheBaudRate) {
    const Bytes request = withCrc({0x01, 0x06, 0x00, 0x00, 0x00, 0x07});
    {
        open(110);  // 400 ms of silence end a frame
        ServeLoop<MbusRtuSlaveProtocol> loop(engine);
        // A pause of 60 ms is well inside the 400 ms of this rate and far beyond the 2 ms of the
        // next, so the same bytes are one frame here and fragments there.
        pty.sendSpaced(request, 60ms);
        EXPECT_EQ(pty.receive(), request);
        loop.stop();
        engine.close();
    }
    {
        // The engine is opened directly because its table is still registered from the first
        // block.
        ASSERT_EQ(engine.open(pty.path().c_str(), 38400, 8, 1, 0), 0);  // 2 ms
        ServeLoop<MbusRtuSlaveProtocol> loop(engine);
        pty.sendSpaced(request, 60ms);
        EXPECT_EQ(pty.receive(300ms), Bytes{});
        loop.stop();
    }
    // The one write comes from the slow rate; the fragments at 38400 wrote nothing.
    EXPECT_EQ(table.takeWrites().size(), 1u);
}

TEST_F(RtuLine, BroadcastServesEveryAddressWithTheOriginalRequest) {
    RecordingTable second;
    ASSERT_EQ(engine.registerDataTable(2, &second), 0);
    open();
    ServeLoop<MbusRtuSlaveProtocol> loop(engine);

    // FC 23 writes registers 1 and 2, then reads 3 registers; its reply would overwrite the
    // request that the next address is served from.
    pty.send(withCrc({0x00, 0x17, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x04, 0x11, 0x22,
                      0x33, 0x44}));
    EXPECT_EQ(pty.receive(300ms), Bytes{}) << "a broadcast gets no reply";
    loop.stop();
    for (RecordingTable* t : {&table, &second}) {
        auto writes = t->takeWrites();
        ASSERT_EQ(writes.size(), 1u);
        // Address 0 on the wire is register reference 1.
        EXPECT_EQ(writes[0].startRef, 1);
        EXPECT_EQ(writes[0].values, (Bytes{0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ(writes[0].slaveAddress, 0) << "the table learns that it was a broadcast";
    }
    // One frame is one answer in this count, however many addresses it was served at and although
    // no reply was sent.
    EXPECT_EQ(engine.getAnsweredCount(), 1);
}

TEST_F(RtuLine, ABroadcastThatFailsAtOneAddressReachesTheNext) {
    // The first table holds no register 110 and answers with an exception, which is written over
    // the frame; the second holds it (as its register 10).
    class Shifted : public RecordingTable {
    public:
        // Shifts the references by 100, so 110 lands on register 10. The single-register write of
        // function code 6 arrives here as well, with a count of 1.
        int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) override {
            return RecordingTable::writeHoldingRegisters(startRef - 100, values, count);
        }
    } shifted;
    ASSERT_EQ(engine.registerDataTable(2, &shifted), 0);
    open();
    ServeLoop<MbusRtuSlaveProtocol> loop(engine);
    // 0x6D is 109 on the wire, one less than the reference.
    pty.send(withCrc({0x00, 0x06, 0x00, 0x6D, 0x00, 0x2A}));  // register reference 110
    EXPECT_EQ(pty.receive(300ms), Bytes{});
    loop.stop();
    EXPECT_TRUE(table.takeWrites().empty());
    EXPECT_EQ(shifted.getRegister(10), 0x2A);
}

TEST_F(RtuLine, PassesEndOnAChatteringLine) {
    open(38400);  // 2 ms of silence would end a frame; the chatter never leaves that much
    {
        // Bytes without a function code that would end a frame early, for at most 6 s.
        Chatter noise(pty.masterFd(), 0x00, 6s);
        for (int pass = 0; pass < 3; ++pass) {
            auto start = std::chrono::steady_clock::now();
            // A pass that finds only noise is not a port failure, so it returns 0 and the next
            // pass can go on.
            EXPECT_EQ(engine.serveOnce(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "pass " << pass;
        }
    }
    // With no silence to end the frame, running over the maximum length is what ends it. How often
    // that happens depends on timing, so only a minimum is checked.
    EXPECT_GE(engine.getErrorCounts().overruns, 1);
}

TEST_F(RtuLine, AReplyIsGivenUpWhenTheLineNeverFallsSilent) {
    open(38400);
    // The request ends by its length; the chatter right behind it keeps the line busy.
    Bytes request = withCrc({0x01, 0x06, 0x00, 0x00, 0x00, 0x01});
    // Sent in one piece with the request, so the line is already busy when the engine wants to
    // reply, before the chatter thread has started.
    Bytes burst(256, 0x00);
    request.insert(request.end(), burst.begin(), burst.end());
    pty.send(request);
    {
        Chatter noise(pty.masterFd(), 0x00, 6s);
        auto start = std::chrono::steady_clock::now();
        // Giving up the reply is not reported as an error.
        EXPECT_EQ(engine.serveOnce(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_EQ(table.getRegister(1), 1) << "served all the same";
    std::this_thread::sleep_for(50ms);
    tcflush(pty.masterFd(), TCIFLUSH);
    EXPECT_EQ(pty.receive(100ms).size(), 0u) << "no reply into the chatter";
}

TEST_F(RtuLine, AMasterTimeOutOfZeroStillBoundsTheWait) {
    open();
    engine.setMasterTimeout(0);
    auto start = std::chrono::steady_clock::now();
    // Nothing is ever sent here, so the pass has only its own limit to end it.
    EXPECT_EQ(engine.serveOnce(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RtuLine, AHungUpLineIsAPortErrorAtOnce) {
    open();
    pty.closeMaster();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.serveOnce(), 65);
    // The second call shows that the failure lasts and is counted again, without a slow wait in
    // between.
    EXPECT_EQ(engine.serveOnce(), 65);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(engine.getErrorCounts().ioErrors, 2);
    engine.close();
    EXPECT_FALSE(engine.isOpen());
}

TEST_F(RtuLine, RtsControlStillRepliesOnAPortWithoutModemLines) {
    // Must come before the open, since an open engine refuses the setting.
    ASSERT_EQ(engine.setRtsDelay(30), 0);  // RTS raised only while replying, lowered 30 ms later
    open();
    const Bytes request = withCrc({0x01, 0x06, 0x00, 0x01, 0x00, 0x05});
    pty.send(request);
    EXPECT_EQ(engine.serveOnce(), 0);
    EXPECT_EQ(pty.receive(), request);
    // A pseudo-terminal has no RTS line to switch; that must neither stop the reply nor count as
    // an I/O error.
    EXPECT_EQ(engine.getErrorCounts().ioErrors, 0);
}
