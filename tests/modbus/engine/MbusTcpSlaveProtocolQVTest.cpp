/*
 * Tests the wrapper that turns the result codes of the TCP engine into exceptions and offers it
 * through a general server interface. Some tests call it without a connection; the others open it
 * on a loopback port, where master and server take turns in one thread: the master sends, then
 * serveOnce runs until the outcome shows. Exceptions from a log hook must pass through
 * unconverted.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/Messages.h"
#include "modbus/engine/MbusTcpSlaveProtocolQV.h"
#include "tests/modbus/engine/HexBytes.h"
#include "tests/modbus/engine/RecordingDataTable.h"
#include "tests/modbus/engine/TcpTestSupport.h"

// Static data members need one definition per program, which this test program supplies here.
std::mutex LogStore::mutex;
std::vector<CommunicationsLog::Entry> LogStore::entries;

namespace {

// Returns the engine's result carried by the exception, or 0 if the call does not throw. The code
// and text are the same for each failure, so kitResult is what tells them apart; exceptions of
// other types pass through.
template <typename Call>
int kitResultOf(Call call) {
    try {
        call();
    } catch (const MbusTcpSlaveProtocolQVException& e) {
        EXPECT_EQ(e.code, 5);
        EXPECT_STREQ(e.what(), sdkMessages[5].c_str());
        return e.kitResult;
    }
    return 0;
}

TEST(TcpWrapper, TurnsEngineResultsIntoExceptions) {
    MbusTcpSlaveProtocolQV wrapper;
    MbusSlaveServerQV& server = wrapper;
    RecordingDataTable table;
    EXPECT_EQ(kitResultOf([&] { server.registerDataTable(256, &table); }), MbusResult::kIllegalArgument);
    EXPECT_EQ(kitResultOf([&] { server.registerDataTable(-1, &table); }), 0);
    EXPECT_EQ(wrapper.engine().getDataTable(0), &table);
    EXPECT_EQ(wrapper.engine().getDataTable(255), &table);
    EXPECT_EQ(kitResultOf([&] { server.serveOnce(); }), MbusResult::kIllegalState);  // not open
    EXPECT_EQ(kitResultOf([&] { server.setMasterTimeout(100000); }), 0);
    EXPECT_EQ(server.getMasterTimeout(), 100000);
    // 100000 is the largest value accepted, and a refused one leaves the earlier setting in place.
    EXPECT_EQ(kitResultOf([&] { server.setMasterTimeout(100001); }), MbusResult::kIllegalArgument);
    EXPECT_EQ(server.getMasterTimeout(), 100000);
}

TEST(TcpWrapper, CatchesAsTheFamilyBase) {
    MbusTcpSlaveProtocolQV wrapper;
    try {
        wrapper.registerDataTable(300, nullptr);
        FAIL();
    } catch (const MbusSlaveProtocolQVException& e) {
        EXPECT_EQ(e.kitResult, 1);
    }
}

TEST(TcpWrapper, ServesThroughTheInterfaceAndTracksContact) {
    auto owned = std::make_unique<MbusTcpSlaveProtocolQV>();
    MbusTcpSlaveProtocolQV& wrapper = *owned;
    // Ownership moves but the object does not, so the wrapper reference stays valid.
    std::unique_ptr<MbusSlaveServerQV> server = std::move(owned);  // destroyed through the interface
    RecordingDataTable table;
    server->registerDataTable(1, &table);
    server->setLogHook(&LogStore::hook);
    server->enableDropExceptionReplies();
    // Port 0 lets the system choose a free port, which getBoundPort then reports.
    wrapper.engine().setPort(0);
    ASSERT_EQ(wrapper.engine().open("127.0.0.1"), 0);
    EXPECT_TRUE(server->isOpen());
    EXPECT_FALSE(server->hasRecentContact());

    RawMaster master(wrapper.engine().getBoundPort());
    master.send(hexBytes("0001 0000 0006 01 03 0000 0000"));  // exception reply, dropped
    master.send(hexBytes("0002 0000 0006 01 03 0000 0001"));
    std::vector<std::uint8_t> reply;
    // A pass may end before a whole request has arrived, so the passes repeat, up to a bound that
    // keeps a failure from hanging the test.
    for (int pass = 0; pass < 20 && reply.empty(); ++pass) {
        server->serveOnce();
        reply = master.receive(11, 10);
    }
    // Transaction 0002 comes first, which proves that the reply to 0001 was dropped; the answered
    // count below still includes it.
    EXPECT_EQ(toHex(reply), "00 02 00 00 00 05 01 03 02 00 01");
    EXPECT_TRUE(server->hasRecentContact());
    EXPECT_EQ(server->getReceivedCount(), 2);
    EXPECT_EQ(server->getAnsweredCount(), 2);
    server->resetReceivedCount();
    server->resetAnsweredCount();
    EXPECT_EQ(server->getReceivedCount(), 0);
    EXPECT_EQ(server->getAnsweredCount(), 0);
    server->close();
    EXPECT_FALSE(server->isOpen());
    EXPECT_FALSE(server->hasRecentContact());
}

void failingHook(CommunicationsLog::EntryPtr) { throw std::runtime_error("log store failed"); }

// A log hook's failure is the channel's to handle: it passes through engine and wrapper unchanged.
TEST(TcpWrapper, PassesLogHookExceptionsThrough) {
    MbusTcpSlaveProtocolQV wrapper;
    RecordingDataTable table;
    wrapper.registerDataTable(1, &table);
    wrapper.setLogHook(&failingHook);
    wrapper.engine().setPort(0);
    ASSERT_EQ(wrapper.engine().open("127.0.0.1"), 0);
    RawMaster master(wrapper.engine().getBoundPort());
    master.send(hexBytes("0001 0000 0006 01 03 0000 0001"));
    bool thrown = false;
    // The hook may not run in the first pass, since accepting the connection and reading the
    // request can take several.
    for (int pass = 0; pass < 20 && !thrown; ++pass) {
        try {
            wrapper.serveOnce();
        } catch (const std::runtime_error& e) {
            thrown = true;
            EXPECT_STREQ(e.what(), "log store failed");
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(table.calls, "");  // the request entry comes before the request is served
    wrapper.close();
}

}  // namespace
