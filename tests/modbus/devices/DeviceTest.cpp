/*
 * Calls a device directly, without an engine or a socket, through the two sides it has: the data
 * table a Modbus master uses and the operations of the service. Both work on one register memory,
 * and tags and sessions follow its changes; the tests compare raw bytes, tag values and the JSON
 * that the drain collects. Addresses come in two forms: data table calls take a reference counted
 * from 1, service calls a prefixed address such as 400001. Sessions are usually opened and drained
 * first, so that a later drain shows the effect of one step.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "DeviceFixture.h"
#include "foundation/QuorvaneSDKException.h"

namespace {

using namespace devicetest;

// Reads registers as a master would and returns their bytes in wire order, two for each register.
// The buffer has exactly the needed size, so a device writing too far overruns a heap block, which
// a sanitizer can report. A refused read fails the test but still returns zeros.
std::vector<std::uint8_t> holding(Fixture& f, int startRef, int count) {
    auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count) * 2);
    EXPECT_EQ(f.device->readHoldingRegisters(startRef, buffer.get(), count), 1);
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + count * 2);
}

// Throws if the message has no register list, so it also fails the test for a message of another
// kind.
boost::json::array valuesOf(const std::string& text) {
    return boost::json::parse(text).at("registerList").at("values").as_array();
}

// Pages of the memory that are resident, by the system's own account.
std::size_t residentPages(const Mbus::Slave::Device::RegisterMemory& memory) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded down to a page boundary, because mincore accepts only a page-aligned address.
    const auto start = reinterpret_cast<std::uintptr_t>(memory.data()) / page * page;
    const std::size_t length = reinterpret_cast<std::uintptr_t>(memory.data()) + memory.size() - start;
    // One entry for each page touched, the last one rounded up. With 4096-byte pages, 5000 bytes
    // that begin 100 bytes into a page give a length of 5100 and so two pages.
    std::vector<unsigned char> pages((length + page - 1) / page);
    // A failed query gives the largest possible count, which cannot pass for the 0 or 1 the test
    // expects.
    if (::mincore(reinterpret_cast<void*>(start), length, pages.data()) != 0) return static_cast<std::size_t>(-1);
    std::size_t resident = 0;
    // Only the lowest bit says whether the page is resident; the other bits are not defined for
    // use.
    for (unsigned char p : pages) resident += p & 1u;
    return resident;
}

TEST(RegisterMemory, IsZeroedAndMovesWhateverItsSize) {
    using Mbus::Slave::Device::RegisterMemory;
    // Covers the empty memory, a small one, both sides of 16 KiB, and the size of a default
    // device.
    for (std::size_t size : {std::size_t{0}, std::size_t{24}, std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024},
                             std::size_t{278528}}) {
        SCOPED_TRACE(size);
        RegisterMemory memory(size);
        ASSERT_EQ(memory.size(), size);
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0), static_cast<std::ptrdiff_t>(size));
        // An empty memory has no last byte to mark.
        if (size == 0) continue;
        // The last byte is the one that would be lost if a move or a swap took over too little.
        memory[size - 1] = 0xA5;
        RegisterMemory moved(std::move(memory));
        // A memory that was moved from reports size 0, and this is relied on here after the move.
        EXPECT_EQ(memory.size(), 0u);
        EXPECT_EQ(moved[size - 1], 0xA5);
        RegisterMemory other(8);
        other.swap(moved);
        EXPECT_EQ(other.size(), size);
        EXPECT_EQ(moved.size(), 8u);
        // Assignment over a memory that already holds data has to release the old bytes and take
        // the new size.
        other = RegisterMemory(3);
        EXPECT_EQ(other.size(), 3u);
    }
}

// The memory of a default device is large and mostly never written: it must cost no resident
// memory until a register is written, and then only the page written.
TEST(RegisterMemory, CostsResidentMemoryOnlyWhereWritten) {
    // Four blocks of 65536 come to this size when two hold bits and two hold registers: 2 x 8192 +
    // 2 x 131072 = 278528 bytes.
    Mbus::Slave::Device::RegisterMemory memory(278528);
    // Nothing may touch the bytes before this check, not even a read, as reading could already
    // make pages resident.
    EXPECT_EQ(residentPages(memory), 0u);
    memory[100000] = 1;
    EXPECT_EQ(residentPages(memory), 1u);
}

TEST(DeviceDataTable, RegisterAddressOffsetChoosesTheDeviceAddress) {
    // The device address is the reference minus 1 plus the offset. With offset 0, reference 1 is
    // address 0 and reference 2 is address 1.
    Fixture zero(deviceConfig(HM::defaultMappingConfig().blocks, {}, 0));
    std::uint8_t two[2];
    EXPECT_EQ(zero.device->readHoldingRegisters(1, two, 1), 0);  // device address 0 is in no block
    EXPECT_EQ(zero.device->readHoldingRegisters(2, two, 1), 1);

    Fixture one(deviceConfig({block(1, 16, RegisterType::coil)}));
    // The first coil is the lowest bit of the first byte, so this switches on coils 1 and 3.
    one.device->memory[0] = 0b00000101;
    // Starts with all bits set, so the check also shows that the five bits above the count are
    // cleared.
    std::uint8_t packed = 0xFF;
    EXPECT_EQ(one.device->readCoils(1, &packed, 3), 1);  // wire address 0 is coil 1
    EXPECT_EQ(packed, 0b101);
}

TEST(DeviceDataTable, IntegerByteOrderBothWays) {
    for (int order : {0, 1}) {
        Fixture f(deviceConfig({block(1, 10, RegisterType::holdingRegister)}, byteOrder(order)));
        f.device->openRegisterListSession(1);
        f.drain();
        // Memory keeps the bytes as they came over the wire, whichever order is set; the order
        // matters only where bytes become values.
        const std::uint8_t wire[2] = {0x12, 0x34};
        ASSERT_EQ(f.device->writeHoldingRegisters(1, wire, 1), 1);
        EXPECT_EQ(f.device->memory[0], 0x12);
        EXPECT_EQ(f.device->memory[1], 0x34);
        auto sent = f.drain();
        ASSERT_EQ(sent[1].size(), 1u);
        // Order 0 takes the first byte as the low one: 0x3412 is 13330. Order 1 takes it as the
        // high one: 0x1234 is 4660.
        EXPECT_EQ(valuesOf(sent[1][0]).at(0).as_int64(), order == 0 ? 13330 : 4660) << order;

        // The way back: 4660 is 0x1234, which order 0 stores as 34 12 and order 1 as 12 34.
        HM::RegisterList list{400002, RegisterType::holdingRegister, {4660}};
        f.device->putRegisterList({list});
        EXPECT_EQ(holding(f, 2, 1), order == 0 ? (std::vector<std::uint8_t>{0x34, 0x12}) : (std::vector<std::uint8_t>{0x12, 0x34}));
    }
}

TEST(DeviceDataTable, CoilPackingWithOddFirstBitsAndCounts) {
    Fixture f(deviceConfig({block(1, 40, RegisterType::coil), block(1, 40, RegisterType::discreteInput)}));
    // Eleven coils from coil 4, the pattern 1,0,1,1,0,0,1,1,1,0,1.
    const std::uint8_t packed[2] = {0b11001101, 0b00000101};
    // Neither coil 4 nor the last coil, 14, lies at a byte edge in memory, so the write must leave
    // the neighbouring bits of both bytes alone.
    ASSERT_EQ(f.device->writeCoils(4, packed, 11), 1);
    auto out = std::make_unique<std::uint8_t[]>(2);
    ASSERT_EQ(f.device->readCoils(3, out.get(), 13), 1);  // from coil 3: 0, then the pattern, then 0
    // The read starts one coil earlier than the write, so each bit moves up one place:
    // 0,1,0,1,1,0,0,1 read from the lowest bit.
    EXPECT_EQ(out[0], 0b10011010);
    EXPECT_EQ(out[1], 0b00001011);  // bits above the count are 0
    auto one = std::make_unique<std::uint8_t[]>(1);
    ASSERT_EQ(f.device->readCoils(6, one.get(), 1), 1);
    EXPECT_EQ(one[0], 1);
    // The discrete inputs have the same numbers but their own bytes, so the coil write must not
    // show here.
    ASSERT_EQ(f.device->readDiscreteInputs(1, one.get(), 8), 1);
    EXPECT_EQ(one[0], 0);
    std::uint8_t small = 0;
    const std::uint8_t many[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // The source has one byte for each bit. Nine bits need two packed bytes and the target has
    // one, so the call must throw and not write past it.
    EXPECT_THROW(Device::packBits(many, 9, &small, 1), Mbus::Slave::Device::Exception);
}

TEST(DeviceDataTable, RangesAcrossGapsOrPastBlocksFailWithoutTouchingMemory) {
    // Holding 1-10, then coils, then holding 11-20 (apart in memory), then holding 30-39.
    Fixture f(deviceConfig({block(1, 10, RegisterType::holdingRegister), block(1, 16, RegisterType::coil),
                            block(11, 10, RegisterType::holdingRegister), block(30, 10, RegisterType::holdingRegister)}));
    const std::vector<std::uint8_t> before = bytesOf(f.device->memory);
    struct Case {
        int startRef, count;
    };
    // In turn: 9 to 12 crosses the gap in memory, 19 to 30 includes missing registers, 38 to 42
    // runs past the last block, 41 is in no block, and reference 0 lies before the first register.
    for (const Case c : {Case{9, 4}, Case{19, 12}, Case{38, 5}, Case{41, 1}, Case{0, 1}}) {
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(c.count) * 2);
        // The memory is still zero, so even one byte of this filler written by a refused call
        // would show in the comparison.
        std::memset(buffer.get(), 0xEE, static_cast<std::size_t>(c.count) * 2);
        EXPECT_EQ(f.device->readHoldingRegisters(c.startRef, buffer.get(), c.count), 0) << c.startRef;
        EXPECT_EQ(f.device->writeHoldingRegisters(c.startRef, buffer.get(), c.count), 0) << c.startRef;
    }
    std::uint8_t bits[3];
    // Coils 10 to 19 start inside the block, which ends at 16. A range that fits in part is
    // refused as a whole.
    EXPECT_EQ(f.device->readCoils(10, bits, 10), 0);
    EXPECT_EQ(f.device->writeCoils(10, bits, 10), 0);
    EXPECT_EQ(bytesOf(f.device->memory), before);
    // File records are answered with 0, the same result as a refused range.
    EXPECT_EQ(f.device->readFileRecord(6, 1, 0, bits, 1), 0);
    // Registers 19 and 20 exist and 21 does not. The call throws, and the comparison after it
    // shows that the two that fit were not written either.
    EXPECT_THROW(f.device->putRegisterList({HM::RegisterList{400019, RegisterType::holdingRegister, {1, 2, 3}}}),
                 Mbus::Slave::Device::Mapping::Exception);
    EXPECT_EQ(bytesOf(f.device->memory), before);

    // A register list names each register on its own: one that runs from a block into the next
    // in address, apart in memory, writes each register into its own block.
    f.device->putRegisterList({HM::RegisterList{400009, RegisterType::holdingRegister, {0x0101, 0x0202, 0x0303}}});
    EXPECT_EQ(holding(f, 9, 2), (std::vector<std::uint8_t>{0x01, 0x01, 0x02, 0x02}));
    // Register 11 begins at byte 22, after 20 bytes for registers 1 to 10 and 2 bytes for the 16
    // coils.
    EXPECT_EQ(holding(f, 11, 1), (std::vector<std::uint8_t>{0x03, 0x03}));
    EXPECT_EQ(f.device->memory[20], 0);  // the coils between them are untouched
    EXPECT_EQ(f.device->memory[21], 0);
}

TEST(DeviceDataTable, CoilsLaidOverTheFirstHoldingRegisters) {
    // Holding registers 0-9, then 32 coils from 0 with overlap 20: the coils are the bits of
    // holding registers 0 and 1, least significant bit of each byte first.
    Fixture f(deviceConfig({block(0, 10, RegisterType::holdingRegister), block(0, 32, RegisterType::coil, 20)}, {}, 0));
    // Ten registers take 20 bytes and 32 coils take 4. The overlap moves the coils back to byte 0
    // but does not make the memory smaller.
    EXPECT_EQ(f.device->memory.size(), 24u);
    const std::uint8_t wire[4] = {0x81, 0x02, 0x00, 0x40};
    ASSERT_EQ(f.device->writeHoldingRegisters(1, wire, 2), 1);
    std::uint8_t packed[4] = {};
    ASSERT_EQ(f.device->readCoils(1, packed, 32), 1);
    // Coils are packed from the lowest bit up, the same way as the bits lie in memory, so the
    // register bytes come back unchanged.
    EXPECT_EQ(std::vector<std::uint8_t>(packed, packed + 4), (std::vector<std::uint8_t>{0x81, 0x02, 0x00, 0x40}));

    // Coils 8 to 15 written through the coil block are the low byte of holding register 0.
    const std::uint8_t on[1] = {0xF0};
    // With address offset 0, reference 9 is coil 8, the first bit of the second byte.
    ASSERT_EQ(f.device->writeCoils(9, on, 8), 1);
    EXPECT_EQ(holding(f, 1, 2), (std::vector<std::uint8_t>{0x81, 0xF0, 0x00, 0x40}));
    EXPECT_EQ(f.device->readCoils(32, packed, 2), 0);  // coil 32 is past the block
    // The registers beyond the coils' bytes keep to themselves.
    const std::uint8_t high[2] = {0xAB, 0xCD};
    ASSERT_EQ(f.device->writeHoldingRegisters(10, high, 1), 1);
    // Reference 10 is register 9, whose bytes are 18 and 19, well past the four bytes shared with
    // the coils.
    EXPECT_EQ(f.device->memory[18], 0xAB);
    ASSERT_EQ(f.device->readCoils(1, packed, 32), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(packed, packed + 4), (std::vector<std::uint8_t>{0x81, 0xF0, 0x00, 0x40}));
}

TEST(DeviceIdentity, ObjectsAndSmallCapacities) {
    Fixture f(deviceConfig({}));
    Device& d = *f.device;
    EXPECT_EQ(d.readExceptionStatus(), 0x36);
    EXPECT_EQ(d.getRunIndicator(), 0xFF);
    const std::string url = Mbus::Slave::Device::vendorUrl;
    // With no buffer and capacity 0 the call still returns the full length, so a caller can ask
    // for the size first.
    EXPECT_EQ(d.readDeviceIdentificationObject(3, nullptr, 0), static_cast<int>(url.size()));
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(d.readDeviceIdentificationObject(0, buffer, 4), 10);  // full length, four bytes copied
    // The fifth character is untouched: the copy stops at the capacity and adds no terminating
    // zero.
    EXPECT_EQ(std::string(buffer, 5), "Vela#");
    // An object number that the device does not have gives length 0.
    EXPECT_EQ(d.readDeviceIdentificationObject(5, buffer, 8), 0);
    struct Case {
        int object;
        const char* text;
    };
    for (const Case c : {Case{0, "Velantrico"}, Case{1, "79"}, Case{2, "1.1.1"}, Case{4, "Quorvane"}}) {
        // Zeroed beforehand, since the string comparison below needs a terminator that the call
        // does not promise.
        char full[64] = {};
        EXPECT_EQ(d.readDeviceIdentificationObject(c.object, full, 64), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(full, c.text);
    }
    std::memset(buffer, '#', sizeof buffer);
    // Unlike the object read above, this returns the number of bytes copied and not the full
    // length.
    EXPECT_EQ(d.reportServerId(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 5), "Quor#");
}

// A device with an int32 tag over holding registers 1 and 2 and both kinds of live session.
struct WatchedDevice : Fixture {
    // The configuration is built in a lambda because the base class needs it before this
    // constructor's body runs.
    WatchedDevice()
        : Fixture([] {
              auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister)});
              c.tags.push_back(tagConfig("Speed", DataType::int32, RegisterType::holdingRegister, 1, HM::TypedValueInt32{.value = 5}));
              return c;
          }()) {
        device->openRegisterListSession(100);
        device->openTagListSession(200);
        // Drops the opening snapshots, which took sequence number 0, so the next message of either
        // session has number 1.
        drain();
    }
};

TEST(DeviceUpdates, ExactJsonOfAModbusWrite) {
    WatchedDevice f;
    // As byte order 0 puts the low byte first, the registers become 0x0700 = 1792 and 0x0100 =
    // 256. The tag takes all four bytes as 0x01000700 = 16779008.
    const std::uint8_t wire[4] = {0x00, 0x07, 0x00, 0x01};
    ASSERT_EQ(f.device->writeHoldingRegisters(1, wire, 2), 1);
    auto sent = f.drain();
    ASSERT_EQ(sent[100].size(), 1u);
    EXPECT_EQ(sent[100][0],
              R"({"verb":"put","clearRegisterList":false,"registerList":{"startingAddress":400001,"registerType":3,"values":[1792,256]},"messageSequence":1})");
    ASSERT_EQ(sent[200].size(), 1u);
    // Tag messages give the verb as a number where register messages use a word. The configured
    // initial value stays 5 while the current value follows the write.
    EXPECT_EQ(sent[200][0],
              R"({"verb":1,"tagList":[{"config":{"id":1,"name":"Speed","dataType":5,"startingAddress":400001,"endingAddress":400002,"isAddressInvalid":false,"initialValue":{"type":5,"value":5}},"value":{"type":5,"value":16779008}}],"messageSequence":1})");
}

TEST(DeviceUpdates, SnapshotsOfNewSessions) {
    WatchedDevice f;
    f.device->openRegisterListSession(101);
    f.device->openTagListSession(201);
    auto sent = f.drain();
    ASSERT_EQ(sent[101].size(), 1u);
    EXPECT_EQ(valuesOf(sent[101][0]).size(), 10u);
    EXPECT_EQ(boost::json::parse(sent[101][0]).at("verb").as_string(), "post");
    // The tag's initial value was written into memory when the device was built.
    EXPECT_EQ(valuesOf(sent[101][0]).at(0).as_int64(), 5);
    EXPECT_EQ(holding(f, 1, 1), (std::vector<std::uint8_t>{0x05, 0x00}));
    ASSERT_EQ(sent[201].size(), 1u);
    EXPECT_EQ(boost::json::parse(sent[201][0]).at("verb").as_int64(), 0);
    // Opening a session sends nothing to those already open. This uses count because indexing the
    // map would create the entry.
    EXPECT_EQ(sent.count(100), 0u);

    // A device without blocks still sends one message, with an empty list, so a new session always
    // has something to start from.
    Fixture empty(deviceConfig({}));
    empty.device->openRegisterListSession(1);
    EXPECT_EQ(empty.drain()[1].at(0),
              R"({"verb":"post","clearRegisterList":false,"registerList":{"startingAddress":0,"registerType":2,"values":[]},"messageSequence":0})");

    Fixture full(deviceConfig(HM::defaultMappingConfig().blocks));
    full.device->openRegisterListSession(1);
    auto four = full.drain()[1];
    // One message for each block, here four blocks with 65536 values each.
    ASSERT_EQ(four.size(), 4u);
    for (const std::string& text : four) {
        EXPECT_EQ(valuesOf(text).size(), 65536u);
    }
}

// A new session's snapshot is made once and shared with the sessions that open before the memory
// changes; every change of the memory, of its blocks or of its byte order shows in the next one.
TEST(DeviceUpdates, EachNewSessionSeesTheMemoryAsItIsNow) {
    WatchedDevice f;
    // Needs a session id not used before, since only opening a session yields a snapshot. If
    // nothing was sent, at() throws and the test fails.
    const auto snapshotOf = [&f](Common::ConnectionId session) {
        f.device->openRegisterListSession(session);
        return valuesOf(f.drain().at(session).at(0));
    };
    const auto firstValue = [&](Common::ConnectionId session) { return snapshotOf(session).at(0).as_int64(); };
    f.device->openRegisterListSession(1);
    f.device->openRegisterListSession(2);
    auto sent = f.drain();
    ASSERT_EQ(sent[1].size(), 1u);
    ASSERT_EQ(sent[2].size(), 1u);
    // The texts are compared whole, sequence number included, which works because each session
    // counts from 0 by itself.
    EXPECT_EQ(sent[1][0], sent[2][0]);  // both are the first message of their session

    const std::uint8_t wire[2] = {0x00, 0x09};
    ASSERT_EQ(f.device->writeHoldingRegisters(1, wire, 1), 1);
    // The bytes 00 09 read with the low byte first give 0x0900, so the snapshot shared by the
    // first two sessions was not used again.
    EXPECT_EQ(firstValue(3), 0x0900);

    HM::NetworkItemDeviceTCP tcp;
    tcp.name = "pump";
    tcp.registerAddressOffset = 1;
    tcp.integerByteOrder = byteOrder(1);
    f.device->putNetworkItem(HM::NetworkItem(HM::NetworkItemDevice(tcp)));
    // The memory still holds 00 09; only the new byte order makes it 0x0009, so a change of order
    // has to renew the snapshot too.
    EXPECT_EQ(firstValue(4), 0x0009);

    f.device->putModbusBlockList(HM::toModbusBlockList(deviceConfig({block(1, 20, RegisterType::holdingRegister)}).mapping));
    // The new block has 20 registers instead of 10, which shows that the snapshot follows the
    // block list.
    EXPECT_EQ(snapshotOf(5).size(), 20u);
}

TEST(DeviceUpdates, KeepAliveGivesEachSessionOneMessage) {
    Fixture quiet(deviceConfig({}));
    quiet.device->sendSessionKeepAlive();
    // Without sessions there is nobody to keep alive, and no task reaches the server queue.
    EXPECT_TRUE(quiet.server.empty());

    WatchedDevice f;
    f.device->sendSessionKeepAlive();
    auto sent = f.drain();
    ASSERT_EQ(sent[100].size(), 1u);
    ASSERT_EQ(sent[200].size(), 1u);
    // A keep-alive is an ordinary update with an empty list. It uses up a sequence number, here 1,
    // after the snapshot took 0.
    EXPECT_EQ(sent[100][0],
              R"({"verb":"put","clearRegisterList":false,"registerList":{"startingAddress":0,"registerType":1,"values":[]},"messageSequence":1})");
    EXPECT_EQ(sent[200][0], R"({"verb":1,"tagList":[],"messageSequence":1})");
}

TEST(DeviceUpdates, SequenceNumbersWrapAfter32766) {
    Fixture f(deviceConfig({}));
    f.device->openRegisterListSession(1);
    std::vector<std::int64_t> numbers;
    for (int i = 0; i < 32768; ++i) {
        f.device->sendSessionKeepAlive();
        auto sent = f.drain();
        for (const std::string& text : sent[1]) {
            numbers.push_back(boost::json::parse(text).at("messageSequence").as_int64());
        }
    }
    // The 32768 keep-alives and the opening snapshot, which the first drain returns along with the
    // first keep-alive.
    ASSERT_EQ(numbers.size(), 32769u);
    // The numbers 0 to 32766 come first, so index and number agree up to here; the next number is
    // 0 and not 32767.
    EXPECT_EQ(numbers[32766], 32766);
    EXPECT_EQ(numbers[32767], 0);
    EXPECT_EQ(numbers[32768], 1);
}

TEST(DeviceUpdates, RunsOfRegisterListsAndTheirUpdates) {
    WatchedDevice f;
    // Registers 1 to 2 and 3 to 4 follow each other without a gap, so the two lists are joined.
    f.device->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {1, 2}},
                               HM::RegisterList{400003, RegisterType::holdingRegister, {3, 4}}});
    EXPECT_EQ(f.drain()[100].size(), 1u);  // one run, one write
    f.device->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {1, 2}},
                               HM::RegisterList{400004, RegisterType::holdingRegister, {3, 4}}});
    // The second list now starts at register 4. Register 3 is missing between them, so there are
    // two runs and one message for each.
    EXPECT_EQ(f.drain()[100].size(), 2u);

    // The list's register type decides, not the prefix of its address.
    Fixture coils(deviceConfig({block(1, 8, RegisterType::coil), block(1, 8, RegisterType::holdingRegister)}));
    // Coil 2 starts switched on, so the result also shows that a value of 0 switches a coil off.
    coils.device->memory[0] = 0b10;
    coils.device->putRegisterList({HM::RegisterList{400001, RegisterType::coil, {1, 0, 5}}});
    // A value other than 0 counts as on: 1, 0, 5 becomes on, off, on.
    EXPECT_EQ(coils.device->memory[0], 0b101);
}

TEST(DeviceSessions, PopFailuresAndPruning) {
    WatchedDevice f;
    // An unknown session and a known session with nothing waiting raise different exceptions, so a
    // caller can tell them apart.
    EXPECT_THROW(f.device->popSessionTransaction(999), Mbus::Slave::Device::MemoryUpdate::SessionListException);
    EXPECT_THROW(f.device->popSessionTransaction(100), Mbus::Slave::Device::MemoryUpdate::QueueException);
    f.device->sendSessionKeepAlive();
    // Marking does not remove the session; that happens in pruneSessions, once its queue is empty.
    EXPECT_TRUE(f.device->markSessionPendingDeletion(100));
    f.device->pruneSessions();
    EXPECT_EQ(f.device->sessionCount(), 2u);  // its keep-alive still waits
    f.drain();
    f.device->pruneSessions();
    EXPECT_EQ(f.device->sessionCount(), 1u);
    EXPECT_FALSE(f.device->isDroppable());
    // Returns the sessions that are still open, here just 200, as 100 has been pruned. The prune
    // after it removes them, and only then may the device be dropped.
    EXPECT_EQ(f.device->prepareDeletion(), (std::vector<Common::ConnectionId>{200}));
    f.device->pruneSessions();
    EXPECT_TRUE(f.device->isDroppable());
}

}  // namespace

namespace {

// Describes a tag to be added. It carries no id, as the device assigns one, and its start is a
// prefixed address such as 400003.
HM::TagConfig posted(const std::string& name, DataType type, std::uint64_t start, const HM::TypedValue& initial) {
    return HM::TagConfig{name, type, start, initial};
}

// Describes a change to an existing tag, which the id picks out.
HM::TagConfigWithID changed(std::int32_t id, const std::string& name, DataType type, std::uint64_t start,
                            const HM::TypedValue& initial) {
    HM::TagConfigWithID c;
    c.id = id;
    c.name = name;
    c.dataType = type;
    c.startingAddress = start;
    c.initialValue = initial;
    return c;
}

// Tags "Speed" (id 1, int32 over holding 1-2) and "Level" (id 2, uint16 over holding 5).
struct TaggedDevice : Fixture {
    // No session is opened here, so a test that wants to see updates opens one and drains its
    // snapshot first.
    TaggedDevice()
        : Fixture([] {
              auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister), block(1, 16, RegisterType::coil)});
              c.tags.push_back(tagConfig("Speed", DataType::int32, RegisterType::holdingRegister, 1, HM::TypedValueInt32{.value = 1}));
              c.tags.push_back(tagConfig("Level", DataType::uint16, RegisterType::holdingRegister, 5, HM::TypedValueUInt16{.value = 2}));
              return c;
          }()) {}
};

TEST(DeviceTags, ValidatorsRefuseBeforeAnythingChanges) {
    TaggedDevice f;
    const HM::TypedValue i16 = HM::TypedValueInt16{};
    struct PostCase {
        const char* what;
        std::vector<HM::TagConfig> tags;
        int expected;
    };
    // The codes, by case: 19 is a name that is already taken or given twice, in any letter case,
    // and 20 is an address that does not fit. The int32 at register 10 would also need register
    // 11, and the block ends at 10.
    const std::vector<PostCase> posts = {
        {"new name", {posted("Flow", DataType::int16, 400003, i16)}, 0},
        {"name of a tag in other letter case", {posted("sPEED", DataType::int16, 400003, i16)}, 19},
        {"one new name twice", {posted("Flow", DataType::int16, 400003, i16), posted("FLOW", DataType::int16, 400004, i16)}, 19},
        {"outside the blocks", {posted("Flow", DataType::int32, 400010, i16)}, 20},
        {"unknown prefix", {posted("Flow", DataType::int16, 900001, i16)}, 20},
    };
    for (const PostCase& c : posts) {
        EXPECT_EQ(f.device->validatePostTagConfigs(HM::TagConfigList{c.tags}), c.expected) << c.what;
    }

    const HM::TypedValue i32 = HM::TypedValueInt32{};
    struct PutCase {
        const char* what;
        std::vector<HM::TagConfigWithID> tags;
        int expected;
    };
    // A tag may keep its own name in other letter case, but may not take another tag's name. An
    // unknown id gives 16 and an id listed twice gives 1.
    const std::vector<PutCase> puts = {
        {"its own name again", {changed(1, "SPEED", DataType::int32, 400001, i32)}, 0},
        {"empty", {}, 0},
        {"unknown id", {changed(9, "X", DataType::int32, 400001, i32)}, 16},
        {"the other tag's name", {changed(1, "level", DataType::int32, 400001, i32)}, 19},
        {"one id twice", {changed(1, "A", DataType::int32, 400001, i32), changed(1, "B", DataType::int32, 400003, i32)}, 1},
        {"two tags to one new name", {changed(1, "A", DataType::int32, 400001, i32), changed(2, "a", DataType::int32, 400003, i32)}, 19},
        {"outside the blocks", {changed(2, "Level", DataType::int32, 400010, i32)}, 20},
    };
    for (const PutCase& c : puts) {
        EXPECT_EQ(f.device->validatePutTagConfigs(HM::TagConfigWithIDList{c.tags}), c.expected) << c.what;
    }

    EXPECT_EQ(f.device->validateDeleteTagConfigs({}), 0);
    // The order of the ids does not matter, and removing every tag is allowed.
    EXPECT_EQ(f.device->validateDeleteTagConfigs({2, 1}), 0);
    EXPECT_EQ(f.device->validateDeleteTagConfigs({1, 3}), 16);
    EXPECT_EQ(f.device->validateDeleteTagConfigs({1, 1}), 1);
    Fixture untagged(deviceConfig({}));
    EXPECT_EQ(untagged.device->validateDeleteTagConfigs({}), 0);
    EXPECT_EQ(untagged.device->validateTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, i32}}}), 16);

    // Both types are 16 bits wide, yet a signed value is refused for an unsigned tag: the type has
    // to match, not just the size.
    EXPECT_EQ(f.device->validateTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{2, HM::TypedValueInt16{}}}}), 17);
    EXPECT_EQ(f.device->validateTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{2, HM::TypedValueUInt16{}}}}), 0);
    // The validators only look: both tags are still there after all these calls.
    EXPECT_EQ(f.device->getTagConfigsWithId().size(), 2u);
}

TEST(DeviceTags, PostedTagReportsTheValueItsRegistersHold) {
    TaggedDevice f;
    // Written before the tag exists, so the tag can only get this value by reading its registers.
    f.device->putRegisterList({HM::RegisterList{400003, RegisterType::holdingRegister, {0x1234}}});
    f.device->openTagListSession(1);
    f.drain();
    const std::vector<std::uint8_t> before = bytesOf(f.device->memory);
    // Unlike a tag in the configuration at build time, a posted tag takes over what is in memory;
    // its initial value 9 is kept as configuration only.
    f.device->postTagConfigs(HM::TagConfigList{{posted("Flow", DataType::uint16, 400003, HM::TypedValueUInt16{.value = 9})}});
    EXPECT_EQ(bytesOf(f.device->memory), before);  // the initial value is not written
    auto sent = f.drain();
    ASSERT_EQ(sent[1].size(), 1u);
    const boost::json::value update = boost::json::parse(sent[1][0]);
    // Verb 0 marks added tags, as in a snapshot; 1 marks changed and 2 deleted ones.
    EXPECT_EQ(update.at("verb").as_int64(), 0);
    EXPECT_EQ(update.at("tagList").at(0).at("value").at("value").as_int64(), 0x1234);
    // Ids go on from the configured tags, which hold 1 and 2.
    EXPECT_EQ(update.at("tagList").at(0).at("config").at("id").as_int64(), 3);
}

TEST(DeviceTags, ChangedAndDeletedTagsReachTheSessions) {
    TaggedDevice f;
    f.device->deleteTagConfigs({2});  // no session: nothing to send
    EXPECT_TRUE(f.server.empty());
    f.device->openTagListSession(1);
    f.drain();
    // Name, type and address change in one step, and the session gets one message for it.
    f.device->putTagConfigs(HM::TagConfigWithIDList{{changed(1, "Rpm", DataType::int16, 400007, HM::TypedValueInt16{.value = 3})}});
    auto sent = f.drain();
    ASSERT_EQ(sent[1].size(), 1u);
    EXPECT_EQ(boost::json::parse(sent[1][0]).at("tagList").at(0).at("config").at("name").as_string(), "Rpm");
    f.device->deleteTagConfigs({1});
    sent = f.drain();
    ASSERT_EQ(sent[1].size(), 1u);
    EXPECT_EQ(boost::json::parse(sent[1][0]).at("verb").as_int64(), 2);
    EXPECT_TRUE(f.device->getTagConfigsWithId().empty());
}

// Every change of the tags renews the lookups by id, name and address: a write reaches the tags
// that lie under it now, a freed name is free, and a tag that moved away hears no more of its old
// registers.
TEST(DeviceTags, LookupsFollowEveryChangeOfTheTags) {
    TaggedDevice f;
    // Looks the tag up by id on every call, since a change of the tag list may move the tags to
    // other places.
    const auto value = [&f](std::int32_t id) { return f.device->tags.findById(id).value; };
    const auto writeHolding = [&f](int startRef, std::vector<std::uint8_t> bytes) {
        // Two bytes make one register; the vector therefore needs an even length.
        ASSERT_EQ(f.device->writeHoldingRegisters(startRef, bytes.data(), static_cast<int>(bytes.size() / 2)), 1);
    };
    // A 64-bit value over coils 1-64 hears its last bit.
    auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister), block(1, 64, RegisterType::coil)});
    c.tags.push_back(tagConfig("Wide", DataType::uint64, RegisterType::coil, 1, HM::TypedValueUInt64{}));
    Fixture wide(c);
    const std::uint8_t one = 1;
    // Coil 64 is the highest bit of the last of the tag's eight bytes. With the low byte first
    // that is bit 63 of the value.
    ASSERT_EQ(wide.device->writeCoils(64, &one, 1), 1);
    EXPECT_EQ(std::get<HM::TypedValueUInt64>(wide.device->tags.findById(1).value).value, 1ull << 63);

    f.device->postTagConfigs(HM::TagConfigList{{posted("Flow", DataType::uint16, 400003, HM::TypedValueUInt16{})}});
    writeHolding(3, {0x07, 0x00});
    EXPECT_EQ(std::get<HM::TypedValueUInt16>(value(3)).value, 7);

    // Speed moves from holding 1-2 to 7-8 and takes a new name; its old name is free again.
    f.device->putTagConfigs(HM::TagConfigWithIDList{{changed(1, "Rpm", DataType::int32, 400007, HM::TypedValueInt32{})}});
    writeHolding(1, {0x09, 0x00, 0x00, 0x00});
    // Register 1 no longer belongs to the tag, so the 9 written there must not reach it.
    EXPECT_EQ(std::get<HM::TypedValueInt32>(value(1)).value, 0);
    writeHolding(7, {0x05, 0x00, 0x00, 0x00});
    EXPECT_EQ(std::get<HM::TypedValueInt32>(value(1)).value, 5);
    // Validation compares names without regard to letter case, so the freed name is tried in
    // capitals and the new one in small letters.
    EXPECT_EQ(f.device->validatePostTagConfigs(HM::TagConfigList{{posted("SPEED", DataType::uint16, 400001, HM::TypedValueUInt16{})}}), 0);
    EXPECT_EQ(f.device->validatePostTagConfigs(HM::TagConfigList{{posted("rpm", DataType::uint16, 400001, HM::TypedValueUInt16{})}}), 19);

    // Deleting the first tag moves the others up; each is still found by its id and its registers.
    f.device->deleteTagConfigs({1});
    EXPECT_FALSE(f.device->tags.hasId(1));
    EXPECT_EQ(f.device->validateDeleteTagConfigs({1}), 16);
    // Writes to register 5 before register 3, against the order of the ids, so a lookup that still
    // used the old positions would give the tags each other's values.
    writeHolding(5, {0x0B, 0x00});
    writeHolding(3, {0x0C, 0x00});
    EXPECT_EQ(std::get<HM::TypedValueUInt16>(value(2)).value, 11);
    EXPECT_EQ(std::get<HM::TypedValueUInt16>(value(3)).value, 12);
    EXPECT_EQ(f.device->tags.findById(3).config.tagName, "Flow");
}

TEST(DeviceTags, TagValuesFollowTheirByteOrders) {
    auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister)}, byteOrder(0));
    // Floats have a byte order of their own, apart from the one for integers, so the two tags put
    // their bytes down in opposite order.
    c.floatByteOrder = byteOrder(1, 1);
    c.tags.push_back(tagConfig("F", DataType::float32, RegisterType::holdingRegister, 1, HM::TypedValueFloat{}));
    c.tags.push_back(tagConfig("I", DataType::int32, RegisterType::holdingRegister, 3, HM::TypedValueInt32{}));
    Fixture f(c);
    f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, HM::TypedValueFloat{.value = 1.0f}},
                                                   HM::TagIDValuePair{2, HM::TypedValueInt32{.value = 0x11223344}}}});
    // 1.0f is 0x3F800000: byte and word order 1 put it on the wire most significant first.
    EXPECT_EQ(holding(f, 1, 4), (std::vector<std::uint8_t>{0x3F, 0x80, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}));
}

TEST(DeviceTags, EightBitValuesLandInTheirOwnBytes) {
    auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister)});
    c.tags.push_back(tagConfig("A", DataType::int8, RegisterType::holdingRegister, 1, HM::TypedValueInt8{}));
    c.tags.push_back(tagConfig("B", DataType::uint8, RegisterType::holdingRegister, 2, HM::TypedValueUInt8{}));
    c.tags.push_back(tagConfig("C", DataType::uint16, RegisterType::holdingRegister, 3, HM::TypedValueUInt16{}));
    c.tags.push_back(tagConfig("D", DataType::uint8, RegisterType::holdingRegister, 4, HM::TypedValueUInt8{}));
    Fixture f(c);
    f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, HM::TypedValueInt8{.value = -2}},
                                                   HM::TagIDValuePair{2, HM::TypedValueUInt8{.value = 0xB2}},
                                                   HM::TagIDValuePair{3, HM::TypedValueUInt16{.value = 0xC3C4}},
                                                   HM::TagIDValuePair{4, HM::TypedValueUInt8{.value = 0xD4}}}});
    // -2 is 0xFE. An 8-bit value takes the first byte of its register and leaves the second at 0,
    // so the next tag still starts at its own register.
    EXPECT_EQ(holding(f, 1, 4), (std::vector<std::uint8_t>{0xFE, 0x00, 0xB2, 0x00, 0xC4, 0xC3, 0xD4, 0x00}));
    const auto tags = f.device->getTagConfigsWithId();
    EXPECT_FALSE(tags[1].isAddressInvalid);

    // Runs: a 1-byte entry never fills the free half of the register before it.
    f.device->writeRegisterRuns({Device::WriteEntry{1, RegisterType::holdingRegister, {0xAA}},
                                 Device::WriteEntry{1, RegisterType::holdingRegister, {0xBB}},
                                 Device::WriteEntry{3, RegisterType::holdingRegister, {0x01, 0x02}},
                                 Device::WriteEntry{4, RegisterType::holdingRegister, {0x03}},
                                 Device::WriteEntry{5, RegisterType::holdingRegister, {0x04, 0x05}}});
    EXPECT_EQ(holding(f, 1, 5), (std::vector<std::uint8_t>{0xBB, 0x00, 0xB2, 0x00, 0x01, 0x02, 0x03, 0x00, 0x04, 0x05}));
    // The tags followed the writes, each from its own byte.
    f.device->openTagListSession(1);
    const boost::json::value snapshot = boost::json::parse(f.drain()[1].at(0));
    // The tag is signed, so the byte 0xBB is reported as -69.
    EXPECT_EQ(snapshot.at("tagList").at(0).at("value").at("value").as_int64(), static_cast<std::int8_t>(0xBB));
    EXPECT_EQ(snapshot.at("tagList").at(3).at("value").at("value").as_int64(), 0x03);
}

TEST(DeviceTags, BlockListChangeKeepsTagValues) {
    TaggedDevice f;
    f.device->openRegisterListSession(1);
    f.device->openRegisterListSession(2);
    f.device->openTagListSession(3);
    f.drain();
    HM::ModbusBlockList list = f.device->getModbusBlockList();
    ASSERT_EQ(list.modbusBlockList.size(), 2u);
    // Three registers take 6 bytes. Speed, at 1 and 2, still fits.
    list.modbusBlockList = {block(1, 3, RegisterType::holdingRegister)};  // Level (holding 5) no longer fits
    f.device->putModbusBlockList(list);
    f.device->broadcastRegisterSnapshot();
    EXPECT_EQ(f.device->memory.size(), 6u);
    // Speed's value 1 was written again into the new memory, low byte first.
    EXPECT_EQ(holding(f, 1, 2), (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x00}));
    const auto tags = f.device->getTagConfigsWithId();
    EXPECT_FALSE(tags[0].isAddressInvalid);
    EXPECT_TRUE(tags[1].isAddressInvalid);
    auto sent = f.drain();
    for (Common::ConnectionId session : {1, 2}) {
        // The rewritten tag value, then the snapshot of the one new block, marked to clear.
        ASSERT_EQ(sent[session].size(), 2u);
        EXPECT_FALSE(boost::json::parse(sent[session][0]).at("clearRegisterList").as_bool());
        EXPECT_TRUE(boost::json::parse(sent[session][1]).at("clearRegisterList").as_bool());
    }
    ASSERT_GE(sent[3].size(), 1u);  // first the validity change
    const boost::json::value validity = boost::json::parse(sent[3][0]);
    // Only Level's validity changed, so Speed is not in the message.
    EXPECT_EQ(validity.at("tagList").as_array().size(), 1u);
    EXPECT_TRUE(validity.at("tagList").at(0).at("config").at("isAddressInvalid").as_bool());

    // An overlapping list is refused with nothing changed.
    list.modbusBlockList = {block(1, 3, RegisterType::holdingRegister), block(2, 3, RegisterType::holdingRegister)};
    EXPECT_THROW(f.device->putModbusBlockList(list), Mbus::Slave::Device::Mapping::Exception);
    EXPECT_EQ(f.device->getModbusBlockList().modbusBlockList.size(), 1u);
}

// Holding registers 1-4 with "A" (uint16 at 1), "B" (uint16 at 2) and "Half" (int32 over 4 and
// the missing 5), watched by a tag-list session.
struct HalfOutsideDevice : Fixture {
    // Ids follow the order in the configuration: A is 1, Half is 2 and B is 3, although B lies
    // before Half in memory.
    HalfOutsideDevice()
        : Fixture([] {
              auto c = deviceConfig({block(1, 4, RegisterType::holdingRegister)});
              c.tags.push_back(tagConfig("A", DataType::uint16, RegisterType::holdingRegister, 1, HM::TypedValueUInt16{.value = 1}));
              c.tags.push_back(tagConfig("Half", DataType::int32, RegisterType::holdingRegister, 4, HM::TypedValueInt32{.value = 7}));
              c.tags.push_back(tagConfig("B", DataType::uint16, RegisterType::holdingRegister, 2, HM::TypedValueUInt16{.value = 2}));
              return c;
          }()) {
        device->openTagListSession(1);
        drain();
    }
    // Index 1 is Half, the second tag of the configuration.
    bool halfInvalid() const { return device->getTagConfigsWithId()[1].isAddressInvalid; }
};

TEST(DeviceHalfOutsideTag, StaysInvalidWhateverIsWritten) {
    HalfOutsideDevice f;
    EXPECT_TRUE(f.halfInvalid());
    EXPECT_EQ(holding(f, 4, 1), (std::vector<std::uint8_t>{0, 0}));  // its value was not written
    const std::uint8_t wire[2] = {0x00, 0x09};
    // Register 4 exists, so the write succeeds; it covers half of the tag, and half is not enough
    // to make the tag valid.
    ASSERT_EQ(f.device->writeHoldingRegisters(4, wire, 1), 1);
    EXPECT_TRUE(f.halfInvalid());
    // Repeats the check from the service side, which writes register by register and not as one
    // range.
    f.device->putRegisterList({HM::RegisterList{400003, RegisterType::holdingRegister, {1, 2}}});
    EXPECT_TRUE(f.halfInvalid());
}

TEST(DeviceHalfOutsideTag, DeviceOperationsSucceedAfterAMasterWroteItsHalf) {
    HalfOutsideDevice f;
    const std::uint8_t wire[2] = {0x00, 0x09};
    // Leaves 00 09 in register 4, inside the tag that cannot be decoded. The operations below must
    // get past that tag without throwing.
    ASSERT_EQ(f.device->writeHoldingRegisters(4, wire, 1), 1);
    f.drain();

    HM::NetworkItemDeviceTCP tcp;
    tcp.name = "renamed";
    tcp.registerAddressOffset = 1;
    // Changing the byte order means that the values of the tags have to be read again from memory,
    // Half included.
    tcp.integerByteOrder = byteOrder(1);
    ASSERT_NO_THROW(f.device->putNetworkItem(HM::NetworkItem(HM::NetworkItemDevice(tcp))));
    EXPECT_EQ(f.device->name, "renamed");
    ASSERT_NO_THROW(f.device->broadcastTagSnapshot());
    f.drain();

    // The two whole tags are written, the half-outside one is passed over.
    ASSERT_NO_THROW(f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, HM::TypedValueUInt16{.value = 0x0102}},
                                                                  HM::TagIDValuePair{2, HM::TypedValueInt32{.value = -1}},
                                                                  HM::TagIDValuePair{3, HM::TypedValueUInt16{.value = 0x0304}}}}));
    // Register 4 still holds the master's 00 09: writing -1 in part would have left FF FF there. A
    // and B are high byte first, after the change to order 1.
    EXPECT_EQ(holding(f, 1, 4), (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x09}));
}

TEST(DeviceHalfOutsideTag, ValidityFollowsTheTagsOwnRegisterTypeWhenPrefixesClash) {
    // Holding register 15 is in no block; discrete inputs 3 to 64 are. With the holding prefix
    // equal to the discrete-input prefix, the tag's prefixed address names discrete inputs.
    HalfOutsideDevice f;
    HM::ModbusBlockList list = f.device->getModbusBlockList();
    // Half covers 4 and 5. The holding block now ends at 3, while the discrete inputs run from 3
    // to 64, so looking up its numbers under the wrong type would find both and call the tag
    // valid.
    list.modbusBlockList = {block(3, 62, RegisterType::discreteInput), block(1, 3, RegisterType::holdingRegister)};
    list.prefixHolding = list.prefixDiscreteInput;
    f.device->putModbusBlockList(list);
    EXPECT_TRUE(f.halfInvalid());
    ASSERT_NO_THROW(f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{2, HM::TypedValueInt32{.value = -1}}}}));
    ASSERT_NO_THROW(f.device->broadcastTagSnapshot());
}

// Device operations called without their validators, as a request that bypasses them would: each
// either succeeds or leaves the device as it was.
TEST(DeviceAtomicity, FailingOperationsChangeNothing) {
    TaggedDevice f;  // Speed (1): int32 over holding 1-2, Level (2): uint16 at holding 5
    f.device->openTagListSession(1);
    f.drain();
    const std::vector<std::uint8_t> memory = bytesOf(f.device->memory);
    const auto tagsBefore = f.device->getTagConfigsWithId();
    // Compares memory and tags with the state saved above, and also checks that no session was
    // told of a change that did not happen.
    const auto unchanged = [&](const char* what) {
        EXPECT_EQ(bytesOf(f.device->memory), memory) << what;
        const auto tags = f.device->getTagConfigsWithId();
        ASSERT_EQ(tags.size(), tagsBefore.size()) << what;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i].id, tagsBefore[i].id) << what;
            EXPECT_EQ(tags[i].name, tagsBefore[i].name) << what;
            EXPECT_EQ(tags[i].startingAddress, tagsBefore[i].startingAddress) << what;
        }
        EXPECT_TRUE(f.drain().empty()) << what;
    };

    // The first list fits and the second needs register 11. The fitting one must not be written
    // before the whole request has been checked.
    EXPECT_THROW(f.device->putRegisterList({HM::RegisterList{400001, RegisterType::holdingRegister, {7, 7}},
                                            HM::RegisterList{400010, RegisterType::holdingRegister, {1, 2}}}),
                 Mbus::Slave::Device::Mapping::Exception);
    unchanged("register lists whose second runs past the block");

    // Level exists and would take the value 5; the unknown id after it has to stop the call before
    // anything is written.
    EXPECT_THROW(f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{2, HM::TypedValueUInt16{.value = 5}},
                                                               HM::TagIDValuePair{9, HM::TypedValueUInt16{}}}}),
                 QuorvaneSDKException);
    unchanged("tag values naming an unknown tag");

    // Register 99 is in no block, so Flow, which would fit, must not be added either.
    EXPECT_THROW(f.device->postTagConfigs(HM::TagConfigList{{posted("Flow", DataType::int16, 400003, HM::TypedValueInt16{}),
                                                             posted("Far", DataType::int16, 400099, HM::TypedValueInt16{})}}),
                 QuorvaneSDKException);
    unchanged("a post whose second tag does not fit");

    // Changing the first tag and failing on the second would leave Speed renamed and moved; the
    // comparison of names and addresses would show that.
    EXPECT_THROW(f.device->putTagConfigs(HM::TagConfigWithIDList{{changed(1, "Rpm", DataType::int16, 400007, HM::TypedValueInt16{}),
                                                                  changed(9, "X", DataType::int16, 400008, HM::TypedValueInt16{})}}),
                 QuorvaneSDKException);
    unchanged("a put whose second tag is unknown");

    // Id 1 exists, so a delete that worked through the list one by one would already have removed
    // it when it reached 9.
    EXPECT_THROW(f.device->deleteTagConfigs({1, 9}), QuorvaneSDKException);
    unchanged("a delete whose second id is unknown");
}

// Tags on both sides of a coil block that parts holding registers 10 and 11 in memory: their
// entries follow each other in address but not in memory, and must not form one run.
TEST(DeviceAtomicity, TagValuesOnBothSidesOfAMemoryGap) {
    auto c = deviceConfig({block(1, 10, RegisterType::holdingRegister), block(1, 16, RegisterType::coil),
                           block(11, 10, RegisterType::holdingRegister)});
    c.tags.push_back(tagConfig("C", DataType::uint16, RegisterType::holdingRegister, 1, HM::TypedValueUInt16{}));
    c.tags.push_back(tagConfig("L", DataType::uint16, RegisterType::holdingRegister, 10, HM::TypedValueUInt16{}));
    c.tags.push_back(tagConfig("R", DataType::uint16, RegisterType::holdingRegister, 11, HM::TypedValueUInt16{}));
    Fixture f(c);
    // Register 10 ends at byte 19 and register 11 starts at byte 22, behind the two bytes of
    // coils. One run over both would write into the coils.
    ASSERT_NO_THROW(f.device->putTagValues(HM::TagIDValuePairList{{HM::TagIDValuePair{1, HM::TypedValueUInt16{.value = 0x0101}},
                                                                  HM::TagIDValuePair{2, HM::TypedValueUInt16{.value = 0x0A0A}},
                                                                  HM::TagIDValuePair{3, HM::TypedValueUInt16{.value = 0x0B0B}}}}));
    EXPECT_EQ(holding(f, 1, 1), (std::vector<std::uint8_t>{0x01, 0x01}));
    EXPECT_EQ(holding(f, 10, 1), (std::vector<std::uint8_t>{0x0A, 0x0A}));
    EXPECT_EQ(holding(f, 11, 1), (std::vector<std::uint8_t>{0x0B, 0x0B}));
    EXPECT_EQ(f.device->memory[20], 0);  // the coils between them are untouched
    EXPECT_EQ(f.device->memory[21], 0);
}

TEST(DeviceNetworkItem, PutKeepsTheProtocolAndRefusesGateways) {
    Fixture f(deviceConfig({block(1, 2, RegisterType::holdingRegister)}));
    HM::NetworkItemDeviceTCP tcp;
    tcp.name = "renamed";
    tcp.registerAddressOffset = 0;
    tcp.integerByteOrder = byteOrder(1);
    f.device->putNetworkItem(HM::NetworkItem(HM::NetworkItemDevice(tcp)));
    EXPECT_EQ(f.device->name, "renamed");
    // The item given is a TCP device, but the protocol set when the device was built stays.
    EXPECT_EQ(f.device->protocol, Mbus::Slave::DeviceProtocol::modbusRTU);
    EXPECT_EQ(f.device->registerAddressOffset, 0);
    EXPECT_EQ(f.device->getConfig().integerByteOrder.byteOrder, 1);
    try {
        // A device cannot be turned into a gateway; the item is refused by its kind, whatever its
        // contents.
        f.device->putNetworkItem(HM::NetworkItem(HM::NetworkItemGateway(HM::NetworkItemGatewayMBTCP_MBRTU{})));
        FAIL();
    } catch (const Mbus::Slave::Device::Exception& e) {
        EXPECT_EQ(e.code, 84);
    }
    const HM::NetworkStatusNode node = f.device->getStatusNode(2, "down");
    // 7 is the id that the fixture gives a device by default.
    EXPECT_EQ(node.id, 7);
    EXPECT_EQ(node.channelStatusDescription, "down");
}

TEST(DeviceTags, IdentifiersWrapAfter32766) {
    Mbus::Slave::Device::TagList::IdCounter counter;
    for (int expected = 1; expected <= 32766; ++expected) {
        ASSERT_EQ(counter.draw(), expected);
    }
    // Counting starts at 1 but wraps to 0, so 0 is handed out only after 32766 draws.
    EXPECT_EQ(counter.draw(), 0);
    EXPECT_EQ(counter.draw(), 1);
}

}  // namespace
