/*
 * Drives the ASCII slave engine through a real serial path: the test writes frames as the master
 * on one end of a PtyPair, and the engine opens the other end by its path name. Most exchanges run
 * against a ServeLoop in the background, which is stopped before the engine's counters are
 * compared; the chatter and hang-up tests call serveOnce directly to see its result code and
 * duration. The table shows what really reached the data, which matters where no reply is
 * expected.
 */
#include "modbus/engine/MbusAsciiSlaveProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/modbus/engine/serial/SerialTestSupport.h"
#include "tests/support/PtyPair.h"

using namespace std::chrono_literals;

namespace {

class AsciiLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        engine.setMasterTimeout(200);
        ASSERT_EQ(engine.registerDataTable(1, &table), 0);
        ASSERT_EQ(engine.open(pty.path().c_str(), 9600, 7, 1, 2), 0);
    }
    // An empty result means that nothing came back within the wait, which is how the tests below
    // check for silence.
    std::string ask(const std::string& text, std::chrono::milliseconds wait = 1000ms) {
        pty.send(text);
        return asText(pty.receive(wait));
    }

    // Members are destroyed in reverse order, so the engine goes first, while the table registered
    // with it and the line still exist.
    PtyPair pty;
    RecordingTable table;
    MbusAsciiSlaveProtocol engine;
};

}  // namespace

TEST_F(AsciiLine, ReadsAndWritesRegisters) {
    table.setRegister(1, 0x002A);
    ServeLoop<MbusAsciiSlaveProtocol> loop(engine);
    // Address 0000 on the wire is register 1 in the table. The LRC is the negated byte sum: 01 +
    // 03 + 01 = 05 gives FB, and in the reply 01 + 03 + 02 + 2A = 30 gives D0.
    EXPECT_EQ(ask(":010300000001FB\r\n"), ":010302002AD0\r\n");
    EXPECT_EQ(ask(asciiFrame({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02})),
              asciiFrame({0x01, 0x10, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_EQ(table.getRegister(2), 0x000A);
    EXPECT_EQ(table.getRegister(3), 0x0102);
    // Noise before the colon is ignored; a colon inside a frame starts it again.
    EXPECT_EQ(ask("zz\r\n:0103:010300000001FB\r\n"), ":010302002AD0\r\n");
    loop.stop();
    EXPECT_TRUE(loop.failures().empty());
    EXPECT_EQ(engine.getAnsweredCount(), 3);
    // Three requests and the fragment ":0103" that the second colon cut short, which is also the
    // one incomplete frame.
    EXPECT_EQ(engine.getReceivedCount(), 4);
    EXPECT_EQ(engine.getErrorCounts().incompleteFrames, 1);
    EXPECT_EQ(table.lastProtocol(), 1);
    EXPECT_EQ(table.lastPeer(), pty.path());
}

TEST_F(AsciiLine, BadFramesGetNoReplyAndTheNextRequestIsAnswered) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string tooLong = ":" + std::string(600, '0') + "\r\n";
    const Case cases[] = {
        {"lowercase digits", ":010300000001fb\r\n"},
        {"wrong lrc", ":010300000001FC\r\n"},
        {"more than 513 digits", tooLong},
        {"another slave", asciiFrame({0x02, 0x03, 0x00, 0x00, 0x00, 0x01})},
        // Too short for a function code; the write just served must not be served again from
        // the bytes left in the buffer.
        {"five digits", ":0106F\r\n"},
        {"two digits", ":01\r\n"},
        {"a colon alone", ":\r\n"},
    };
    ServeLoop<MbusAsciiSlaveProtocol> loop(engine);
    for (const Case& c : cases) {
        // A good write goes before each bad frame: its echo proves that the engine recovered from
        // the case before, and it leaves a complete request behind for a short frame to expose.
        ASSERT_EQ(ask(asciiFrame({0x01, 0x06, 0x00, 0x00, 0x00, 0x07})),
                  asciiFrame({0x01, 0x06, 0x00, 0x00, 0x00, 0x07}));
        ASSERT_EQ(table.takeWrites().size(), 1u);
        EXPECT_EQ(ask(c.text, 400ms), "") << c.name;
        EXPECT_TRUE(table.takeWrites().empty()) << c.name;
    }
    loop.stop();
    const auto& errors = engine.getErrorCounts();
    EXPECT_EQ(errors.invalidCharacters, 1);
    EXPECT_EQ(errors.checksumErrors, 1);
    EXPECT_EQ(errors.overruns, 1);
    // The five digits, the two digits and the lone colon; the frame for another slave raises none
    // of these counters.
    EXPECT_EQ(errors.incompleteFrames, 3);
    EXPECT_EQ(engine.getAnsweredCount(), 7) << "only the writes";
}

TEST_F(AsciiLine, APauseLongerThanTheMasterTimeOutDropsTheFrame) {
    const std::string text = asciiFrame({0x01, 0x06, 0x00, 0x00, 0x00, 0x09});
    {
        // The block ends this loop before the time-out is changed and a second loop is started on
        // the same engine.
        ServeLoop<MbusAsciiSlaveProtocol> loop(engine);
        pty.send(text.substr(0, 5));
        std::this_thread::sleep_for(500ms);  // the master time-out is 200 ms
        // The rest has no colon, so once the first part is dropped it counts as noise and cannot
        // complete a frame.
        pty.send(text.substr(5));
        EXPECT_EQ(asText(pty.receive(400ms)), "");
    }
    // Pauses within the master time-out are fine. A time-out a hundred times the pauses, so that
    // a loaded machine stretching one does not drop the frame.
    engine.setMasterTimeout(2000);
    ServeLoop<MbusAsciiSlaveProtocol> loop(engine);
    pty.sendSpaced(Bytes(text.begin(), text.end()), 20ms);
    EXPECT_EQ(asText(pty.receive()), text);
    loop.stop();
    EXPECT_EQ(engine.getErrorCounts().incompleteFrames, 1);
}

TEST_F(AsciiLine, BroadcastIsServedWithoutReply) {
    RecordingTable second;
    engine.close();
    ASSERT_EQ(engine.registerDataTable(7, &second), 0);
    ASSERT_EQ(engine.open(pty.path().c_str(), 9600, 7, 1, 2), 0);
    ServeLoop<MbusAsciiSlaveProtocol> loop(engine);
    // FC 23: its reply would overwrite the request that the next address is served from.
    EXPECT_EQ(ask(asciiFrame({0x00, 0x17, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x02,
                              0xCA, 0xFE}),
                  400ms),
              "");
    loop.stop();
    // The request writes one register at address 0004, which is register 5, in both tables.
    EXPECT_EQ(table.getRegister(5), 0xCAFE);
    EXPECT_EQ(second.getRegister(5), 0xCAFE);
}

TEST_F(AsciiLine, PassesEndOnAChatteringLine) {
    engine.close();
    ASSERT_EQ(engine.open(pty.path().c_str(), 115200, 7, 1, 2), 0);
    // Noise without a colon, and colons that restart a frame without end.
    for (std::uint8_t noise : {std::uint8_t{'x'}, std::uint8_t{':'}}) {
        // The noise lasts longer than two passes of up to 3 s each, so a pass cannot end merely
        // because the line went quiet.
        Chatter chatter(pty.masterFd(), noise, 8s);
        for (int pass = 0; pass < 2; ++pass) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(engine.serveOnce(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << noise;
        }
    }
}

TEST_F(AsciiLine, AHungUpLineIsAPortErrorAtOnce) {
    pty.closeMaster();
    // A silent or noisy line makes serveOnce return 0, so the code 65 tells a lost port from a
    // lack of requests.
    EXPECT_EQ(engine.serveOnce(), 65);
    EXPECT_EQ(engine.getErrorCounts().ioErrors, 1);
}
