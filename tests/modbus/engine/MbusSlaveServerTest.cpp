/*
 * Runs the engine core without a socket: a request is copied into a buffer, processPdu answers in
 * that same buffer, and a recording table notes the operations it was asked for. The function code
 * cases sit in one array of requests, replies and expected calls, run by a parameterized test with
 * a fresh engine and table per case. Separate tests follow written values into the table and cover
 * dropped replies, exceptions thrown by a table and the registration of addresses. The time-out
 * tests replace the tick source by a variable that they advance by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modbus/engine/MbusSlaveServer.h"
#include "platform/TickCount.h"
#include "tests/modbus/engine/HexBytes.h"
#include "tests/modbus/engine/RecordingDataTable.h"

namespace {

// The engine core without a transport.
class CoreEngine : public MbusSlaveServer {
public:
    CoreEngine() : MbusSlaveServer(2) {}
    // With no connection to serve, a pass consists of the time-out check alone.
    int serveOnce() override { return checkMasterTimeouts(); }
    void close() override { open = false; }
    bool isOpen() override { return open; }
    using MbusSlaveServer::recordContact;
    // Read through isOpen; once close has cleared it, checkMasterTimeouts answers kIllegalState.
    bool open = true;
};

// One exchange. Frames start with the unit address, followed by the function code and its data,
// with neither a TCP header nor a checksum.
struct PduCase {
    const char* name;
    const char* request;
    std::string reply;  // the whole reply; with `length` set, only its first bytes
    // The expected log of the table. A pair of brackets is one access, with the operations made
    // inside it, so [] is an access that was opened and closed without an operation, and an empty
    // string means the table was not touched.
    const char* calls;
    // Changes the table before the request is processed; null keeps its initial content.
    void (*setup)(RecordingDataTable&) = nullptr;
    // The full reply length when the reply text is just a prefix; -1 means that the text is the
    // complete reply.
    int length = -1;
};

std::string objectText(const char* text) {
    return toHex(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

const std::string kVendor = objectText("Vendor"), kCode = objectText("Code"), kRevision = objectText("1.0");
// Each object is its id, its length and its text: 00 06 and then the six characters of Vendor. The
// strings above must be defined first, since initialization follows the order within the file.
const std::string kBasicObjects = "00 06 " + kVendor + " 01 04 " + kCode + " 02 03 " + kRevision;

// Addresses in requests count from 0 and in the table from 1, so 0004 appears as register 5 in the
// calls. An exception reply is the function code plus 0x80 and a code, as in 83 02. Quantities are
// tried on both sides of their limits: 2000 coils fill 250 data bytes, 2001 are refused before the
// table is called. For the mask write, 0x0012 & 0x00F2 is 0x12 and 0x0025 & ~0x00F2 is 0x05,
// together 0x0017. Three file records of ten registers take 22 bytes each, 66 in all, and 69 with
// the three leading bytes.
const PduCase kCases[] = {
    {"fc1 one coil", "01 01 0000 0001", "01 01 01 01", "[rc(1,1)]"},
    {"fc1 quantity 2000", "01 01 0000 07D0", "01 01 FA 55*250", "[rc(1,2000)]"},
    {"fc1 quantity 0", "01 01 0000 0000", "01 81 02", ""},
    {"fc1 quantity 2001", "01 01 0000 07D1", "01 81 02", ""},
    {"fc1 extra byte", "01 01 0000 0001 00", "01 81 03", ""},
    {"fc1 short", "01 01 0000 00", "01 81 03", ""},
    {"fc1 table fails", "01 01 C350 0001", "01 81 02", "[rc(50001,1)]"},
    {"fc2 nine inputs", "01 02 0001 0009", "01 02 02 AA 00", "[rd(2,9)]"},
    {"fc2 quantity 2001", "01 02 0000 07D1", "01 82 02", ""},
    {"fc3 two registers", "01 03 0000 0002", "01 03 04 0001 0002", "[rh(1,2)]"},
    {"fc3 quantity 125", "01 03 0000 007D", "01 03 FA 0001 0002", "[rh(1,125)]", nullptr, 253},
    {"fc3 quantity 126", "01 03 0000 007E", "01 83 02", ""},
    {"fc3 quantity 0", "01 03 0000 0000", "01 83 02", ""},
    {"fc3 negative quantity", "01 03 0000 8000", "01 83 02", ""},
    {"fc3 address 65535", "01 03 FFFF 0001", "01 83 02", "[rh(65536,1)]"},
    {"fc3 short", "01 03 0000 00", "01 83 03", ""},
    {"fc4 one register", "01 04 0009 0001", "01 04 02 000A", "[ri(10,1)]"},
    {"fc4 quantity 126", "01 04 0000 007E", "01 84 02", ""},
    {"fc5 on", "01 05 0003 FF00", "01 05 0003 FF00", "[wc(4,1:01)]"},
    {"fc5 off", "01 05 0003 0000", "01 05 0003 0000", "[wc(4,1:00)]"},
    {"fc5 value 00FF", "01 05 0003 00FF", "01 85 03", ""},
    {"fc5 value FF01", "01 05 0003 FF01", "01 85 03", ""},
    {"fc5 value 1234", "01 05 0003 1234", "01 85 03", ""},
    {"fc5 table fails", "01 05 C350 FF00", "01 85 02", "[wc(50001,1:01)]"},
    {"fc6 write", "01 06 0004 ABCD", "01 06 0004 ABCD", "[wh(5,1:ABCD)]"},
    {"fc6 table fails", "01 06 C350 0001", "01 86 02", "[wh(50001,1:0001)]"},
    {"fc6 extra byte", "01 06 0004 ABCD 00", "01 86 03", ""},
    {"fc7 status", "01 07", "01 07 5A", "[es()]"},
    {"fc7 extra byte", "01 07 00", "01 87 03", ""},
    {"fc8 echo", "01 08 0000 1234 5678", "01 08 0000 1234 5678", ""},
    {"fc8 echo without data", "01 08 0000", "01 08 0000", ""},
    {"fc8 sub-function 1", "01 08 0001 0000", "01 88 01", ""},
    {"fc8 without sub-function", "01 08 00", "", ""},
    {"fc15 ten coils", "01 0F 0000 000A 02 FF 03", "01 0F 0000 000A", "[wc(1,10:FF03)]"},
    {"fc15 byte count mismatch", "01 0F 0000 000A 01 FF", "01 8F 02", ""},
    {"fc15 quantity 0", "01 0F 0000 0000 00", "01 8F 02", ""},
    {"fc15 length mismatch", "01 0F 0000 0008 02 FF", "01 8F 03", ""},
    {"fc15 without byte count", "01 0F 0000 0008", "01 8F 03", ""},
    {"fc15 quantity 2000", "01 0F 0000 07D0 FA 00*250", "01 0F 0000 07D0", "[wc(1,2000:0000000000000000)]"},
    {"fc15 quantity 2001", "01 0F 0000 07D1 FB 00*251", "01 8F 02", ""},
    {"fc15 table fails", "01 0F C350 0001 01 01", "01 8F 02", "[wc(50001,1:01)]"},
    {"fc16 two registers", "01 10 0001 0002 04 000A 0102", "01 10 0001 0002", "[wh(2,2:000A0102)]"},
    {"fc16 byte count mismatch", "01 10 0001 0002 03 000A 01", "01 90 03", ""},
    {"fc16 quantity 0", "01 10 0001 0000 00", "01 90 02", ""},
    {"fc16 quantity 123", "01 10 0000 007B F6 00*246", "01 10 0000 007B", "[wh(1,123:0000000000000000)]"},
    {"fc16 quantity 126", "01 10 0000 007E FC 00*252", "01 90 02", ""},
    {"fc16 length mismatch", "01 10 0001 0001 02 00", "01 90 03", ""},
    {"fc16 without byte count", "01 10 0001 0001", "01 90 03", ""},
    {"fc17 report", "01 11", "01 11 09 53494D2D30303031 FF", "[id(250) run()]"},
    {"fc17 not running", "01 11", "01 11 09 53494D2D30303031 00", "[id(250) run()]",
     [](RecordingDataTable& t) { t.runIndicator = 0; }},
    {"fc17 empty identification", "01 11", "01 91 04", "[id(250) run()]",
     [](RecordingDataTable& t) { t.serverId.clear(); }},
    {"fc17 identification of 250 bytes", "01 11", "01 91 04", "[id(250) run()]",
     [](RecordingDataTable& t) { t.serverId.assign(250, 'x'); }},
    {"fc17 extra byte", "01 11 00", "01 91 03", ""},
    {"fc20 one record", "01 14 07 06 0001 0002 0002", "01 14 06 05 06 02030405", "[rf(6,1,2,2)]"},
    {"fc20 three records read from the request, not the reply", "01 14 15 06 0001 0000 000A 06 0002 0010 000A 06 0003 0020 000A",
     "01 14 42 15 06 000102", "[rf(6,1,0,10)][rf(6,2,16,10)][rf(6,3,32,10)]", nullptr, 69},
    {"fc20 signed reference type", "01 14 07 FF 0001 0000 0001", "01 14 04 03 FF 0001", "[rf(-1,1,0,1)]"},
    {"fc20 byte count 6", "01 14 06 06 0001 0002 00", "01 94 03", ""},
    {"fc20 byte count 8", "01 14 08 06 0001 0002 0002 00", "01 94 03", ""},
    {"fc20 length mismatch", "01 14 07 06 0001 0002", "01 94 03", ""},
    {"fc20 record length 0", "01 14 07 06 0001 0002 0000", "01 94 04", ""},
    {"fc20 response budget", "01 14 0E 06 0001 0000 007C 06 0001 0000 0001", "01 94 04", "[rf(6,1,0,124)][rf(6,1,0,1)]"},
    {"fc20 table fails", "01 14 07 06 C351 0000 0001", "01 94 02", "[rf(6,50001,0,1)]"},
    {"fc21 one record", "01 15 09 06 0001 0002 0001 ABCD", "01 15 09 06 0001 0002 0001 ABCD", "[wf(6,1,2,1:ABCD)]"},
    {"fc21 two records", "01 15 12 06 0001 0002 0001 ABCD 06 0002 0003 0001 1234",
     "01 15 12 06 0001 0002 0001 ABCD 06 0002 0003 0001 1234", "[wf(6,1,2,1:ABCD)][wf(6,2,3,1:1234)]"},
    {"fc21 trailing byte", "01 15 0A 06 0001 0002 0001 ABCD 00", "01 95 04", "[wf(6,1,2,1:ABCD)]"},
    {"fc21 data past byte count", "01 15 09 06 0001 0002 0002 ABCD", "01 95 04", ""},
    {"fc21 record length 0", "01 15 07 06 0001 0002 0000", "01 95 04", ""},
    {"fc21 byte count 6", "01 15 06 06 0001 0002 00", "01 95 03", ""},
    {"fc21 table fails", "01 15 09 06 C351 0002 0001 ABCD", "01 95 02", "[wf(6,50001,2,1:ABCD)]"},
    {"fc22 mask write", "01 16 0004 00F2 0025", "01 16 0004 00F2 0025", "[rh(5,1) wh(5,1:0017)]",
     [](RecordingDataTable& t) { t.holding[5] = 0x0012; }},
    {"fc22 table fails", "01 16 C350 00F2 0025", "01 96 02", "[rh(50001,1)]"},
    {"fc22 short", "01 16 0004 00F2 00", "01 96 03", ""},
    {"fc23 writes before it reads", "01 17 0000 0003 0000 0002 04 1111 2222", "01 17 06 1111 2222 0003",
     "[wh(1,2:11112222) rh(1,3)]"},
    {"fc23 read quantity 0", "01 17 0000 0000 0000 0001 02 1111", "01 97 02", "[]"},
    {"fc23 read quantity 126", "01 17 0000 007E 0000 0001 02 1111", "01 97 02", "[]"},
    {"fc23 write byte count mismatch", "01 17 0000 0001 0000 0002 02 1111", "01 97 02", "[]"},
    {"fc23 length mismatch", "01 17 0000 0001 0000 0001 02 11", "01 97 03", ""},
    {"fc23 write fails", "01 17 0000 0001 C350 0001 02 1111", "01 97 02", "[wh(50001,1:1111)]"},
    {"fc43 basic stream", "01 2B 0E 01 00", ("01 2B 0E 01 81 00 00 03 " + kBasicObjects), "[obj(0)][obj(1)][obj(2)]"},
    {"fc43 conformity regular", "01 2B 0E 01 00", ("01 2B 0E 01 82 00 00 03 " + kBasicObjects),
     "[obj(0)][obj(1)][obj(2)]", [](RecordingDataTable& t) { t.objects[4] = "X"; }},
    {"fc43 extended stream skips to 128", "01 2B 0E 03 00", ("01 2B 0E 03 83 00 00 04 " + kBasicObjects + " 80 01 59"),
     "[obj(0)][obj(1)][obj(2)][obj(3)][obj(128)][obj(129)]", [](RecordingDataTable& t) { t.objects[128] = "Y"; }},
    {"fc43 individual access", "01 2B 0E 04 01", ("01 2B 0E 04 81 00 00 01 01 04 " + kCode), "[obj(1)]"},
    {"fc43 individual access to a missing object", "01 2B 0E 04 05", "01 AB 02", "[obj(5)]"},
    {"fc43 basic stream past its range", "01 2B 0E 01 03", "01 AB 02", ""},
    {"fc43 more follows", "01 2B 0E 01 00", "01 2B 0E 01 81 FF 02 02 00 64", "[obj(0)][obj(1)][obj(2)]",
     [](RecordingDataTable& t) {
         // Each object takes 102 bytes with its id and length. Two of them and the 8 leading bytes
         // make the 212 expected below; the third does not fit, so the reply carries FF for more
         // to follow and 2 as the next object id.
         for (int id = 0; id < 3; ++id) t.objects[id] = std::string(100, 'o');
     },
     212},
    // Clamped to the buffer, it never fits the budget: nothing listed.
    {"fc43 object longer than the buffer", "01 2B 0E 04 00", "01 AB 02", "[obj(0)]",
     [](RecordingDataTable& t) { t.objects[0] = std::string(300, 'o'); }},
    {"fc43 mei type 13", "01 2B 0D 01 00", "01 AB 01", ""},
    {"fc43 read code 5", "01 2B 0E 05 00", "01 AB 03", ""},
    {"fc43 short", "01 2B 0E 01", "01 AB 03", ""},
    {"fc43 without mei type", "01 2B", "01 AB 03", ""},
    {"fc9 unknown", "01 09", "01 89 01", ""},
    {"fc44 unknown", "01 2C 00", "01 AC 01", ""},
    {"function code with bit 7", "01 83 0000 0001", "01 83 01", ""},
    {"address byte only", "01", "", ""},
};

class PduTable : public testing::TestWithParam<PduCase> {};

// The reply and the calls are checked separately, because a correct reply alone would not show an
// extra access or a wrong order of operations.
TEST_P(PduTable, AnswersAndCallsTheTable) {
    const PduCase& c = GetParam();
    CoreEngine engine;
    RecordingDataTable table;
    if (c.setup) c.setup(table);
    engine.registerDataTable(1, &table);

    // Stale bytes behind the request must never be taken for request data.
    std::uint8_t frame[300];
    std::memset(frame, 0xEE, sizeof frame);
    const auto request = hexBytes(c.request);
    std::memcpy(frame, request.data(), request.size());
    // The reply overwrites the request in place, and the return value is its length. A length of 0
    // means that nothing is to be sent, as for the case with the address byte only.
    const int length = engine.processPdu(frame, static_cast<int>(request.size()));

    const auto expected = hexBytes(c.reply);
    // For a prefix case the length is asserted first, since the comparison looks only at the
    // leading bytes.
    if (c.length >= 0) {
        ASSERT_EQ(length, c.length);
        EXPECT_EQ(toHex(frame, static_cast<int>(expected.size())), toHex(expected));
    } else {
        EXPECT_EQ(toHex(frame, length), toHex(expected));
    }
    EXPECT_EQ(table.calls, c.calls);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "fc1 one coil"
// becomes fc1_one_coil. Two names that differ just in punctuation would collide. The cast to
// unsigned char is needed because isalnum is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(AllFunctionCodes, PduTable, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(PduProcessing, WritesReachTheTableWithTheirValues) {
    CoreEngine engine;
    RecordingDataTable table;
    engine.registerDataTable(1, &table);
    std::uint8_t frame[300];
    auto serve = [&](const char* hex) {
        const auto request = hexBytes(hex);
        std::memcpy(frame, request.data(), request.size());
        return engine.processPdu(frame, static_cast<int>(request.size()));
    };
    // Address 0x0010 is coil 17, and data bits are taken lowest first: 0x0D sets coils 17, 19 and
    // 20, and 0x02 sets coil 26. The table starts with its odd coils on, so coils 20, 25 and 26
    // show that the write took place.
    serve("01 0F 0010 000A 02 0D 02");  // coils 17..26: 1 0 1 1 0 0 0 0, 0 1
    EXPECT_EQ(table.coils[17], 1);
    EXPECT_EQ(table.coils[18], 0);
    EXPECT_EQ(table.coils[19], 1);
    EXPECT_EQ(table.coils[20], 1);
    EXPECT_EQ(table.coils[25], 0);
    EXPECT_EQ(table.coils[26], 1);
    // The write and the read cover the same registers, 10 and 11, so the reply must carry the new
    // values. It is 7 bytes long: address, function code, byte count and four data bytes.
    serve("01 17 0009 0002 0009 0002 04 BEEF CAFE");
    EXPECT_EQ(toHex(frame, 7), "01 17 04 BE EF CA FE");
}

TEST(PduProcessing, DroppedExceptionRepliesStillCallTheTable) {
    CoreEngine engine;
    RecordingDataTable table;
    engine.registerDataTable(1, &table);
    // Suppresses the exception reply but not the processing that leads to it.
    engine.setDropExceptionReplies(1);
    std::uint8_t frame[300];
    auto serve = [&](const char* hex) {
        const auto request = hexBytes(hex);
        std::memcpy(frame, request.data(), request.size());
        return engine.processPdu(frame, static_cast<int>(request.size()));
    };
    // The first two requests are refused by the engine itself, the third by the table. That is why
    // the log holds a single call, although all three return 0.
    EXPECT_EQ(serve("01 03 0000 0000"), 0);
    EXPECT_EQ(serve("01 09"), 0);
    EXPECT_EQ(serve("01 06 C350 0001"), 0);
    EXPECT_EQ(table.calls, "[wh(50001,1:0001)]");
    // A normal reply is still sent while exception replies are dropped.
    EXPECT_EQ(serve("01 06 0000 0001"), 6);
    EXPECT_EQ(table.holding[1], 1);
}

TEST(PduProcessing, UnregisteredAddressIsNotServed) {
    CoreEngine engine;
    std::uint8_t frame[300] = {7, 3, 0, 0, 0, 1};
    // Without a table for address 7 the result is 0, which is silence, not an exception reply.
    EXPECT_EQ(engine.processPdu(frame, 6), 0);
}

// A table that throws from its operation still sees endAccess, and the exception reaches the caller.
TEST(PduProcessing, TableExceptionsPassThroughAndCloseTheAccess) {
    struct ThrowingTable : RecordingDataTable {
        // Throws before anything is recorded, so the log shows just the opening and the closing of
        // the access.
        int readHoldingRegisters(int, std::uint8_t[], int) override { throw std::runtime_error("memory"); }
    } table;
    CoreEngine engine;
    engine.registerDataTable(1, &table);
    std::uint8_t frame[300] = {1, 3, 0, 0, 0, 1};
    EXPECT_THROW(engine.processPdu(frame, 6), std::runtime_error);
    EXPECT_EQ(table.calls, "[]");
}

TEST(Registration, AcceptsOneAddressAllAddressesOrNone) {
    CoreEngine engine;
    RecordingDataTable table;
    EXPECT_EQ(engine.registerDataTable(256, &table), MbusResult::kIllegalArgument);
    EXPECT_EQ(engine.registerDataTable(-2, &table), MbusResult::kIllegalArgument);
    // The two refused registrations must have left no table behind.
    EXPECT_EQ(engine.getDataTable(0), nullptr);
    // -1 stands for all addresses from 0 to 255, as the lookups at both ends show.
    EXPECT_EQ(engine.registerDataTable(-1, &table), 0);
    EXPECT_EQ(engine.getDataTable(0), &table);
    EXPECT_EQ(engine.getDataTable(255), &table);
    // A null table removes the registration of this one address; its neighbours keep theirs.
    EXPECT_EQ(engine.registerDataTable(7, nullptr), 0);
    EXPECT_EQ(engine.getDataTable(7), nullptr);
    EXPECT_EQ(engine.getDataTable(8), &table);
}

std::uint32_t fakeNow = 0;
// A plain function over a global, because the tick source is passed as a function pointer.
std::uint32_t fakeTicks() { return fakeNow; }

class MasterTimeoutWatch : public testing::Test {
protected:
    void SetUp() override {
        // 256 ticks before the 32-bit counter wraps, so the first advance of 999 crosses zero. An
        // elapsed time computed by unsigned subtraction stays right across it, whereas comparing
        // absolute tick values would not.
        fakeNow = 0xFFFFFF00u;  // close to the wrap-around
        Platform::setTickSource(&fakeTicks);
    }
    // The tick source is not tied to the fixture object, so it has to be reset when a test ends.
    void TearDown() override { Platform::setTickSource(nullptr); }
};

// The default time-out shows here as 1000 ticks: nothing is reported at 999, and one report comes
// at 1000. Address 255 is registered as well but must not be watched, so its count stays 0
// throughout.
TEST_F(MasterTimeoutWatch, ReportsASilentAddressOncePerTimeout) {
    CoreEngine engine;
    RecordingDataTable watched, gateway;
    engine.registerDataTable(3, &watched);
    engine.registerDataTable(255, &gateway);
    fakeNow += 999;
    engine.checkMasterTimeouts();
    EXPECT_EQ(watched.masterTimeouts, 0);
    fakeNow += 1;  // wraps past zero
    engine.checkMasterTimeouts();
    EXPECT_EQ(watched.masterTimeouts, 1);
    // The address is still silent, but half a time-out after the report no second one may come.
    fakeNow += 500;
    engine.checkMasterTimeouts();
    EXPECT_EQ(watched.masterTimeouts, 1);
    engine.recordContact(3);  // served: the watch starts again
    // This check falls 1499 ticks after the report, so a watch still counting from there would
    // fire; counted from the contact it is one tick early.
    fakeNow += 999;
    engine.checkMasterTimeouts();
    EXPECT_EQ(watched.masterTimeouts, 1);
    fakeNow += 1;
    engine.checkMasterTimeouts();
    EXPECT_EQ(watched.masterTimeouts, 2);
    EXPECT_EQ(gateway.masterTimeouts, 0);
}

TEST_F(MasterTimeoutWatch, IsOffWithTimeoutZeroAndRefusesAClosedEngine) {
    CoreEngine engine;
    RecordingDataTable table;
    engine.registerDataTable(1, &table);
    // Zero switches the watch off, so even a silence of 100000 ticks is not reported and the check
    // returns 0.
    engine.setMasterTimeout(0);
    fakeNow += 100000;
    EXPECT_EQ(engine.checkMasterTimeouts(), 0);
    EXPECT_EQ(table.masterTimeouts, 0);
    engine.close();
    EXPECT_EQ(engine.checkMasterTimeouts(), MbusResult::kIllegalState);
}

}  // namespace
