/*
 * Checks the conversions between network items, as exchanged in JSON, and the records used for
 * devices, gateways and threads. Items are turned into records and compared field by field, then
 * turned back to see what survives the trip. An item keeps its channel inside it, while a device
 * record has none, so the way back takes the channel as a second argument. Unknown protocols and
 * items without a value must end in the error codes 90 and 89.
 */
#include "model/ConfigConversions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/model/JsonOutcome.h"

namespace json = boost::json;
using namespace Common::JSONObject::HTTPMessage;
using Mbus::Slave::ChannelType;
using Mbus::Slave::DeviceProtocol;
using Mbus::Slave::Device::RegisterType;

namespace {

// A sample item whose two byte orders are opposites, so that a conversion mixing them up would
// show. The protocol is left at the type's own default, which the tests expect to be ASCII.
NetworkItemDeviceASCII asciiItem()
{
    NetworkItemDeviceASCII item;
    item.name = "a";
    item.channel = ChannelSerial{ChannelType::serial3, "COM2", 19200, 8, 2, 1};
    item.integerByteOrder = {1, 1, 0, 0};
    item.floatByteOrder = {0, 0, 1, 1};
    item.registerAddressOffset = 1;
    item.slaveAddress = 7;
    return item;
}

// The mapping a new device gets, as an item carries none itself: one block for each register type
// with the same limits. The vectors are compared element by element, so the order of the blocks
// matters too.
void expectDefaultMapping(const Mbus::Slave::Device::Mapping::Config& mapping)
{
    EXPECT_EQ(mapping.prefixCoil, 0);
    EXPECT_EQ(mapping.prefixDiscreteInput, 1);
    EXPECT_EQ(mapping.prefixAnalogInput, 3);
    EXPECT_EQ(mapping.prefixHolding, 4);
    using B = Mbus::Slave::Device::Mapping::Block;
    EXPECT_EQ(mapping.blocks, (std::vector<B>{{1, 65536, RegisterType::coil, 0},
                                             {1, 65536, RegisterType::discreteInput, 0},
                                             {1, 65536, RegisterType::inputRegister, 0},
                                             {1, 65536, RegisterType::holdingRegister, 0}}));
}

}  // namespace

TEST(ConfigConversions, DeviceItemBecomesANewDeviceRecord)
{
    const auto config = toDeviceConfig(asciiItem());
    EXPECT_EQ(config.name, "a");
    EXPECT_EQ(config.type, Mbus::Slave::NetworkItemType::device);
    EXPECT_EQ(config.protocol, DeviceProtocol::modbusASCII);
    EXPECT_EQ(config.slaveAddress, 7);
    EXPECT_EQ(config.registerAddressOffset, 1);
    EXPECT_EQ(config.integerByteOrder, (ByteOrder{1, 1, 0, 0}));
    EXPECT_EQ(config.floatByteOrder, (ByteOrder{0, 0, 1, 1}));
    expectDefaultMapping(config.mapping);
    EXPECT_TRUE(config.tags.empty());

    // The optional holders are not carried over.
    NetworkItemDeviceASCII withSource = asciiItem();
    // Both holders are filled, yet the record must equal the one built from the plain item.
    withSource.registerListSource.set(1);
    withSource.registerListSourceID.set(7);
    EXPECT_EQ(toDeviceConfig(withSource), config);

    NetworkItemDeviceTCP tcp;
    tcp.name = "t";
    tcp.channel = ChannelTCP{ChannelType::tcp, "0.0.0.0", 502};
    const auto tcpConfig = toDeviceConfig(tcp);
    EXPECT_EQ(tcpConfig.protocol, DeviceProtocol::modbusTCP);
    // Nothing sets a slave address for a TCP device, and its record is expected to hold 0.
    EXPECT_EQ(tcpConfig.slaveAddress, 0);
    expectDefaultMapping(tcpConfig.mapping);
}

TEST(ConfigConversions, InvalidProtocolsThrowCode90)
{
    NetworkItemDeviceASCII bad = asciiItem();
    // The cast forces a value that names no known protocol, which the conversion has to reject
    // instead of choosing some default.
    bad.protocol = static_cast<DeviceProtocol>(5);
    EXPECT_EQ(qvtest::outcome([&] { (void)toDeviceConfig(bad); }), "sdk90");

    NetworkItemGatewayMBTCP_MBRTU gateway;
    gateway.protocol = static_cast<Mbus::Slave::GatewayProtocol>(2);
    EXPECT_EQ(qvtest::outcome([&] { (void)toGatewayConfig(gateway); }), "sdk90");

    // The way back checks the protocol as well, because it decides which item type is built.
    Mbus::Slave::Device::Config record;
    record.protocol = static_cast<DeviceProtocol>(5);
    record.name = "x";
    EXPECT_EQ(qvtest::outcome([&] { (void)toNetworkItem(record, ChannelTCP{}); }), "sdk90");
}

TEST(ConfigConversions, ThreadRecordsOfItems)
{
    // The item is wrapped twice, first as a device and then as a network item. Index 0 of the
    // record's variant stands for a device and index 1 for a gateway.
    const auto device = toThreadConfig(NetworkItem(NetworkItemDevice(asciiItem())));
    EXPECT_EQ(device.item.index(), 0u);
    EXPECT_EQ(getChannelType(device.channel), ChannelType::serial3);
    // The whole channel is compared, so port name, speed and framing must arrive along with the
    // type.
    EXPECT_EQ(std::get<ChannelSerial>(device.channel), (ChannelSerial{ChannelType::serial3, "COM2", 19200, 8, 2, 1}));
    EXPECT_FALSE(isGateway(NetworkItem(NetworkItemDevice(asciiItem()))));
    EXPECT_EQ(getChannelType(NetworkItem(NetworkItemDevice(asciiItem()))), ChannelType::serial3);

    NetworkItemGatewayMBTCP_MBRTU gatewayItem;
    gatewayItem.name = "g";
    gatewayItem.channel = ChannelTCP{ChannelType::tcp, "0.0.0.0", 1502};
    const NetworkItem item{NetworkItemGateway(gatewayItem)};
    EXPECT_TRUE(isGateway(item));
    const auto gateway = toThreadConfig(item);
    ASSERT_EQ(gateway.item.index(), 1u);
    const auto& record = std::get<Mbus::Slave::Gateway::Config>(gateway.item);
    EXPECT_EQ(record.type, Mbus::Slave::NetworkItemType::gateway);
    EXPECT_EQ(record.protocol, Mbus::Slave::GatewayProtocol::MBTCP_MBRTU);
    EXPECT_EQ(record.name, "g");
    // A gateway item brings no devices of its own, so the new record starts with an empty list.
    EXPECT_TRUE(record.devices.empty());
    EXPECT_EQ(getChannelType(gateway.channel), ChannelType::tcp);

    // A default thread record holds the first alternative of both variants: a channel behind
    // parent gateway 0 and an untouched device record.
    const Mbus::Slave::Thread::Config empty;
    EXPECT_EQ(empty.channel.index(), 0u);
    EXPECT_EQ(std::get<ChannelParentGateway>(empty.channel).parentGatewayId, 0);
    EXPECT_EQ(empty.item.index(), 0u);
    EXPECT_EQ(std::get<Mbus::Slave::Device::Config>(empty.item), Mbus::Slave::Device::Config{});
}

TEST(ConfigConversions, ItemHoldingNeitherAlternativeThrowsCode89)
{
    // A variant left without a value by a throwing assignment.
    struct Throwing {
        // emplace destroys the old value before it constructs the new one. This conversion throws
        // in between, which leaves the variant holding nothing.
        operator NetworkItemDevice() const { throw 1; }
    };
    NetworkItem item;
    try {
        item.emplace<0>(Throwing{});
    } catch (int) {
    }
    // Confirms the setup worked, since the two checks below would otherwise run on an ordinary
    // device item.
    ASSERT_TRUE(item.valueless_by_exception());
    EXPECT_EQ(qvtest::outcome([&] { (void)isGateway(item); }), "sdk89");
    EXPECT_EQ(qvtest::outcome([&] { (void)toThreadConfig(item); }), "sdk89");
}

TEST(ConfigConversions, RecordBecomesANetworkItemAgain)
{
    Mbus::Slave::Device::Config record = toDeviceConfig(asciiItem());
    // The record came from an ASCII item. Changing its protocol alone must make the conversion
    // build an RTU item.
    record.protocol = DeviceProtocol::modbusRTU;
    record.slaveAddress = 12;
    // A channel of another kind than the sample's serial one shows that the item takes the channel
    // passed in.
    const Channel behind = ChannelParentGateway{ChannelType::parentGateway, 9};
    const NetworkItem rtu = toNetworkItem(record, behind);
    const auto& rtuItem = std::get<NetworkItemDeviceRTU>(std::get<NetworkItemDevice>(rtu));
    EXPECT_EQ(rtuItem.slaveAddress, 12);
    EXPECT_EQ(rtuItem.channel, behind);
    EXPECT_EQ(rtuItem.integerByteOrder, record.integerByteOrder);
    // A record has no place for the register list holders, so they come back unset.
    EXPECT_FALSE(rtuItem.registerListSource.isSet());
    EXPECT_FALSE(rtuItem.registerListSourceID.isSet());

    record.protocol = DeviceProtocol::modbusTCP;
    // The record still holds slave address 12, but a TCP item has no such key in its JSON. The
    // unset holders are left out as well.
    const auto written = json::value_from(toNetworkItem(record, ChannelTCP{ChannelType::tcp, "0.0.0.0", 502}));
    EXPECT_EQ(qvtest::keys(written),
              "name,type,channel,protocol,integerByteOrder,floatByteOrder,registerAddressOffset");

    // A device item survives the trip through a record unchanged.
    const NetworkItem original{NetworkItemDevice(asciiItem())};
    // Equality holds because the sample sets neither of the optional holders, which a record would
    // lose.
    EXPECT_EQ(toNetworkItem(toDeviceConfig(asciiItem()), asciiItem().channel), original);
}

TEST(ConfigConversions, BlockListsAndMappings)
{
    ModbusBlockList list;
    // Two blocks of the same register type that differ in their numbers, so a lost or reordered
    // block would be noticed.
    list.modbusBlockList = {{1, 10, RegisterType::holdingRegister, 0}, {5, 10, RegisterType::holdingRegister, 12}};
    // The four prefixes differ from each other and from the defaults 0, 1, 3 and 4, so one that
    // was swapped or left at its default would stand out.
    list.prefixCoil = 9;
    list.prefixDiscreteInput = 8;
    list.prefixAnalogInput = 7;
    list.prefixHolding = 6;
    const auto mapping = toMappingConfig(list);
    EXPECT_EQ(mapping.blocks, list.modbusBlockList);
    EXPECT_EQ(mapping.prefixCoil, 9);
    EXPECT_EQ(mapping.prefixHolding, 6);
    // The way back has to give a list equal to the one the test started from.
    EXPECT_EQ(toModbusBlockList(mapping), list);
}
