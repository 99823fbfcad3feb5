/*
 * Checks how network items, meaning devices and gateways with their channels and byte orders, are
 * read from JSON and written back. Numeric selectors in the body, first the item type and then the
 * protocol or channel type, decide which variant alternative is built and so which other keys are
 * required. Bodies are put together from a few shared constant fragments, and refusals are
 * compared as short outcome texts. The last test covers the holder used for optional keys on its
 * own.
 */
#include "model/NetworkItem.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "tests/model/JsonOutcome.h"

namespace json = boost::json;
using namespace Common::JSONObject::HTTPMessage;
using qvtest::keys;
using qvtest::readOutcome;

namespace {

// Neighbouring fields differ, so a reader that swapped two of them would be caught by the
// comparison with {0, 1, 0, 1}.
const std::string kByteOrder = R"({"bitOrder":0,"byteOrder":1,"wordOrder":0,"doubleWordOrder":1})";
const std::string kSerial = R"({"type":2,"commPort":"COM3","baudRate":9600,"dataBits":8,"stopBits":1,"parity":0})";
// The keys stand in the order the writer uses, because this text is also compared directly with
// written output.
const std::string kTcp = R"({"type":1,"ipAddress":"127.0.0.1","port":502})";

// The arguments are pasted in as raw JSON, which lets a caller pass an invalid protocol such as
// -1. A non-empty extra must start with its own comma, since it follows the last fixed member.
std::string device(const std::string& protocol, const std::string& channel, const std::string& extra)
{
    return R"({"name":"d","type":0,"channel":)" + channel + R"(,"protocol":)" + protocol +
           R"(,"integerByteOrder":)" + kByteOrder + R"(,"floatByteOrder":)" + kByteOrder +
           R"(,"registerAddressOffset":1)" + extra + "}";
}

// The members are strings and not pointers because most bodies are concatenated at run time and
// the row has to own them.
struct Case {
    std::string body;
    std::string expected;
};

}  // namespace

TEST(NetworkItemReader, AcceptsAndRefusesItems)
{
    // Protocols 0 and 1 require slaveAddress, while protocol 2 does not look at it, so even text
    // there is accepted. An unknown type fails with code 41 before any other key is missed, as
    // {"type":2} shows. Gateways accept protocols 0 and 1 only. Slave addresses are limited by a
    // 32-bit signed integer: -2147483648 passes and 2147483648 does not. An optional key may be
    // absent, but once present it is checked.
    const std::vector<Case> cases = {
        {device("0", kSerial, R"(,"slaveAddress":7)"), "ok"},
        {device("1", kSerial, R"(,"slaveAddress":7)"), "ok"},
        {device("2", kTcp, ""), "ok"},
        {device("2", kTcp, R"(,"slaveAddress":"ignored")"), "ok"},
        {device("0", kSerial, ""), "out of range"},
        {device("1", kSerial, ""), "out of range"},
        {device("3", kSerial, R"(,"slaveAddress":7)"), "sdk41"},
        {device("-1", kSerial, R"(,"slaveAddress":7)"), "sdk41"},
        {device("0", kSerial, R"(,"slaveAddress":1.5)"), "conversion"},
        {device("0", kSerial, R"(,"slaveAddress":7.0)"), "ok"},
        {device("0", kSerial, R"(,"slaveAddress":true)"), "conversion"},
        {device("0", kSerial, R"(,"slaveAddress":2147483648)"), "conversion"},
        {device("0", kSerial, R"(,"slaveAddress":-2147483648)"), "ok"},
        {device("2", kTcp, R"(,"registerListSource":1,"registerListSourceID":7)"), "ok"},
        {device("2", kTcp, R"(,"registerListSource":2)"), "sdk52"},
        {device("2", kTcp, R"(,"registerListSource":-1)"), "sdk52"},
        {device("2", kTcp, R"(,"registerListSourceID":"7")"), "conversion"},
        {R"({"type":2})", "sdk41"},
        {R"({"type":"0"})", "conversion"},
        {R"({"protocol":0})", "out of range"},
        {R"([])", "not an object"},
        {R"("device")", "not an object"},
        {R"({"Type":0})", "out of range"},
        {R"({"type":1,"protocol":2,"name":"g","channel":)" + kTcp + "}", "sdk41"},
        {R"({"type":1,"protocol":1,"name":"g","channel":)" + kTcp + "}", "ok"},
        {R"({"type":1,"protocol":0,"name":5,"channel":)" + kTcp + "}", "not a string"},
        {R"({"type":1,"protocol":0,"name":"g"})", "out of range"},
        // A body with type 1 is a gateway whatever else it carries.
        {R"({"type":1,"protocol":1,"name":"g","channel":)" + kTcp + R"(,"slaveAddress":"x","extra":[1]})", "ok"},
        // Keys in any order.
        {R"({"channel":)" + kTcp + R"(,"protocol":0,"name":"g","type":1})", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readOutcome<NetworkItem>(c.body.c_str()), c.expected) << c.body;
}

TEST(NetworkItemReader, AcceptsAndRefusesChannels)
{
    // Type 0 needs a parent gateway id, type 1 is TCP, types 2 to 4 are serial, and 5 is refused
    // with code 41. Serial settings fail in two ways: 9601 is a number outside the accepted set
    // and gives code 52, whereas "9600" is not a number and gives a conversion error. Ports are 16
    // bits wide, so 65535 passes and 65536 does not; 502.0 and -0 pass because they convert
    // without loss.
    const std::vector<Case> cases = {
        {kSerial, "ok"},
        {R"({"type":3,"commPort":"COM1","baudRate":256000,"dataBits":7,"stopBits":2,"parity":2})", "ok"},
        {R"({"type":4,"commPort":"COM1","baudRate":110,"dataBits":8,"stopBits":1,"parity":1})", "ok"},
        {R"({"type":5,"commPort":"COM1","baudRate":110,"dataBits":8,"stopBits":1,"parity":1})", "sdk41"},
        {R"({"type":2,"commPort":"COM1","baudRate":9601,"dataBits":8,"stopBits":1,"parity":0})", "sdk52"},
        {R"({"type":2,"commPort":"COM1","baudRate":"9600","dataBits":8,"stopBits":1,"parity":0})", "conversion"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":6,"stopBits":1,"parity":0})", "sdk52"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":9,"stopBits":1,"parity":0})", "sdk52"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":8,"stopBits":0,"parity":0})", "sdk52"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":8,"stopBits":3,"parity":0})", "sdk52"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":8,"stopBits":1,"parity":3})", "sdk52"},
        {R"({"type":2,"commPort":1,"baudRate":9600,"dataBits":8,"stopBits":1,"parity":0})", "not a string"},
        {R"({"type":2,"commPort":"COM1","baudRate":9600,"dataBits":8,"stopBits":1})", "out of range"},
        {kTcp, "ok"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":502.0})", "ok"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":65535})", "ok"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":65536})", "conversion"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":-1})", "conversion"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":-0})", "ok"},
        {R"({"type":1,"ipAddress":"0.0.0.0","port":1e400})", "conversion"},
        {R"({"type":1,"ipAddress":null,"port":502})", "not a string"},
        {R"({"type":0,"parentGatewayId":4})", "ok"},
        {R"({"type":0})", "out of range"},
        {R"({"type":1.5,"parentGatewayId":4})", "conversion"},
        {R"(null)", "not an object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readOutcome<Channel>(c.body.c_str()), c.expected) << c.body;
}

TEST(NetworkItemReader, ByteOrderFieldsAreZeroOrOne)
{
    EXPECT_EQ(readOutcome<ByteOrder>(kByteOrder.c_str()), "ok");
    for (const char* field : {"bitOrder", "byteOrder", "wordOrder", "doubleWordOrder"}) {
        for (const char* bad : {"2", "-1"}) {
            // The object is parsed afresh for each bad value so that exactly one field is wrong at
            // a time.
            json::value jv = json::parse(kByteOrder);
            jv.as_object()[field] = json::parse(bad);
            EXPECT_EQ(qvtest::outcome([&] { (void)json::value_to<ByteOrder>(jv); }), "sdk52") << field << bad;
        }
        // A new copy is needed because the field is erased from it; the missing key must be
        // reported as such and not default to 0.
        json::value jv = json::parse(kByteOrder);
        jv.as_object().erase(field);
        EXPECT_EQ(qvtest::outcome([&] { (void)json::value_to<ByteOrder>(jv); }), "out of range") << field;
    }
}

TEST(NetworkItemReader, SelectorsChooseTheAlternative)
{
    const NetworkItem rtu = json::value_to<NetworkItem>(json::parse(device("1", kSerial, R"(,"slaveAddress":12)")));
    // Index 0 is a device and index 1 a gateway, the same numbers as the type key in the body.
    ASSERT_EQ(rtu.index(), 0u);
    // Two variants are nested: the outer is chosen by type and the inner by protocol. std::get
    // throws if either selector led to another alternative.
    const auto& rtuDevice = std::get<NetworkItemDeviceRTU>(std::get<NetworkItemDevice>(rtu));
    EXPECT_EQ(rtuDevice.slaveAddress, 12);
    EXPECT_EQ(rtuDevice.protocol, Mbus::Slave::DeviceProtocol::modbusRTU);
    EXPECT_EQ(rtuDevice.registerAddressOffset, 1);
    EXPECT_EQ(rtuDevice.integerByteOrder, (ByteOrder{0, 1, 0, 1}));
    // A missing optional key leaves its holder unset, which is different from holding 0.
    EXPECT_FALSE(rtuDevice.registerListSource.isSet());
    EXPECT_FALSE(rtuDevice.registerListSourceID.isSet());
    const auto& serial = std::get<ChannelSerial>(rtuDevice.channel);
    EXPECT_EQ(serial.commPort, "COM3");
    EXPECT_EQ(serial.baudRate, 9600);

    // The channel must remember its own type number: 3 has to be written back as 3 and not as
    // another of the serial types.
    const Channel type3 = json::value_to<Channel>(
        json::parse(R"({"type":3,"commPort":"COM1","baudRate":19200,"dataBits":7,"stopBits":2,"parity":1})"));
    EXPECT_EQ(getChannelType(type3), Mbus::Slave::ChannelType::serial3);
    EXPECT_EQ(json::serialize(json::value_from(type3)),
              R"({"type":3,"commPort":"COM1","baudRate":19200,"dataBits":7,"stopBits":2,"parity":1})");

    const NetworkItem gateway = json::value_to<NetworkItem>(
        json::parse(R"({"type":1,"protocol":1,"name":"g","channel":)" + kTcp + "}"));
    ASSERT_EQ(gateway.index(), 1u);
    // The gateway's inner index follows its protocol, so protocol 1 gives index 1.
    EXPECT_EQ(std::get<NetworkItemGateway>(gateway).index(), 1u);
}

TEST(NetworkItemReader, OptionalHoldersAreKeptWhenPresent)
{
    const NetworkItem item = json::value_to<NetworkItem>(
        json::parse(device("2", kTcp, R"(,"registerListSource":1,"registerListSourceID":7)")));
    const auto& tcp = std::get<NetworkItemDeviceTCP>(std::get<NetworkItemDevice>(item));
    // The two holders get different numbers so that mixing up their keys would show.
    EXPECT_EQ(tcp.registerListSource.value(), 1);
    EXPECT_EQ(tcp.registerListSourceID.value(), 7);
}

TEST(NetworkItemWriter, WritesKeysInOrder)
{
    const auto ascii = json::value_from(
        json::value_to<NetworkItem>(json::parse(device("0", kSerial, R"(,"slaveAddress":7)"))));
    EXPECT_EQ(keys(ascii), "name,type,channel,protocol,integerByteOrder,floatByteOrder,registerAddressOffset,slaveAddress");
    EXPECT_EQ(keys(ascii.at("integerByteOrder")), "bitOrder,byteOrder,wordOrder,doubleWordOrder");
    EXPECT_EQ(keys(ascii.at("channel")), "type,commPort,baudRate,dataBits,stopBits,parity");

    // The input has slaveAddress first and the source id before the source. The written order is
    // fixed by the writer: the optional keys follow the common ones, and slaveAddress comes last.
    const auto withSource = json::value_from(json::value_to<NetworkItem>(
        json::parse(device("1", kSerial, R"(,"slaveAddress":7,"registerListSourceID":3,"registerListSource":0)"))));
    EXPECT_EQ(keys(withSource), "name,type,channel,protocol,integerByteOrder,floatByteOrder,registerAddressOffset,"
                                "registerListSource,registerListSourceID,slaveAddress");

    // A slaveAddress sent with protocol 2 is dropped on reading, so it must not reappear in the
    // output.
    const auto tcp = json::value_from(
        json::value_to<NetworkItem>(json::parse(device("2", kTcp, R"(,"slaveAddress":7)"))));
    EXPECT_EQ(keys(tcp), "name,type,channel,protocol,integerByteOrder,floatByteOrder,registerAddressOffset");
    EXPECT_EQ(json::serialize(tcp.at("channel")), kTcp);
    // 502 is parsed as a signed integer, so the unsigned kind comes from the writer.
    EXPECT_TRUE(tcp.at("channel").at("port").is_uint64());

    const auto gateway = json::value_from(json::value_to<NetworkItem>(
        json::parse(R"({"protocol":0,"type":1,"name":"g","channel":)" + kTcp + "}")));
    // A gateway is written without byte orders or a register offset, and its protocol moves to the
    // end although it came first in the input.
    EXPECT_EQ(json::serialize(gateway), R"({"name":"g","type":1,"channel":)" + kTcp + R"(,"protocol":0})");
}

TEST(NetworkItemList, ReadsElementsInOrderAndFailsWhole)
{
    EXPECT_TRUE(json::value_to<NetworkItemList>(json::parse(R"({"networkItemList":[]})")).networkItemList.empty());
    const std::string gw0 = R"({"type":1,"protocol":0,"name":"a","channel":)" + kTcp + "}";
    const std::string gw1 = R"({"type":1,"protocol":1,"name":"b","channel":)" + kTcp + "}";
    // The protocol 1 gateway is placed first, so sorting by protocol would be noticed; the list
    // keeps the order of the body.
    const auto list = json::value_to<NetworkItemList>(json::parse(R"({"networkItemList":[)" + gw1 + "," + gw0 + "]}"));
    ASSERT_EQ(list.networkItemList.size(), 2u);
    EXPECT_EQ(std::get<NetworkItemGateway>(list.networkItemList[0]).index(), 1u);
    EXPECT_EQ(std::get<NetworkItemGateway>(list.networkItemList[1]).index(), 0u);

    // The first element is valid, but the second one's unknown type makes the whole read fail and
    // no partial list is returned.
    EXPECT_EQ(readOutcome<NetworkItemList>((R"({"networkItemList":[)" + gw0 + R"(,{"type":2}]})").c_str()), "sdk41");
    EXPECT_EQ(readOutcome<NetworkItemList>(R"({"networkItemList":{}})"), "array required");
    EXPECT_EQ(readOutcome<NetworkItemList>(R"({})"), "out of range");
    EXPECT_EQ(readOutcome<NetworkItemList>(R"([])"), "not an object");
}

TEST(OptionalParameter, UnsetHolderThrowsCode68)
{
    Common::JSONObject::OptionalParameter holder;
    EXPECT_FALSE(holder.isSet());
    // An outcome of "sdk68" shows that the holder's own exception can be caught as a
    // QuorvaneSDKException, which is how callers see its code.
    EXPECT_EQ(qvtest::outcome([&] { (void)holder.value(); }), "sdk68");
    EXPECT_THROW((void)holder.value(), Common::JSONObject::OptionalParameter::OptionalParameterException);
    // Zero counts as a value, so whether the holder is set cannot be judged from the number it
    // stores.
    holder.set(0);
    EXPECT_TRUE(holder.isSet());
    EXPECT_EQ(holder.value(), 0);
}
