/*
 * Builds the sample Modbus configurations that the project tests write to JSON and read back.
 * deviceWithEverything fills one device with distinct or extreme values, so that a swapped,
 * narrowed or rounded field shows up as a difference. networkWithEverything places such devices on
 * TCP and serial channels and behind gateways, and returns the threads in a fixed order. Both
 * functions build their result anew on every call, so a test may change what it gets without
 * affecting another.
 */
#pragma once

#include <cstdint>
#include <limits>

#include "model/ConfigConversions.h"
#include "model/ThreadConfig.h"

namespace qvtest {

namespace HTTP = Common::JSONObject::HTTPMessage;
using Mbus::Slave::Device::RegisterType;
using Mbus::Slave::Device::Tag::DataType;

// Only name, protocol and slave address vary between calls; everything else is the same, so
// devices that must be told apart need different arguments here.
inline Mbus::Slave::Device::Config deviceWithEverything(const char* name, Mbus::Slave::DeviceProtocol protocol,
                                                        std::int32_t slaveAddress)
{
    Mbus::Slave::Device::Config d;
    d.name = name;
    d.protocol = protocol;
    d.slaveAddress = slaveAddress;
    d.registerAddressOffset = 1;
    // The two byte orders differ from each other, so reading one in place of the other makes the
    // device unequal.
    d.integerByteOrder = {1, 0, 1, 0};
    d.floatByteOrder = {0, 1, 1, 1};
    // The four prefixes are all different, so a mix-up between register kinds cannot go unnoticed.
    d.mapping.prefixCoil = 5;
    d.mapping.prefixDiscreteInput = 6;
    d.mapping.prefixAnalogInput = 7;
    d.mapping.prefixHolding = 8;
    // The first two blocks overlap: one covers 1 to 100, the other 50 to 149, so they share 100 -
    // 50 + 1 = 51 registers, the last number of the second block. The final block's count of 65536
    // is one more than 16 bits can hold.
    d.mapping.blocks = {{1, 100, RegisterType::holdingRegister, 0},
                        {50, 100, RegisterType::holdingRegister, 51},
                        {0, 16, RegisterType::coil, 0},
                        {10, 8, RegisterType::discreteInput, 0},
                        {1, 65536, RegisterType::inputRegister, 0}};
    using Tag = Mbus::Slave::Device::Tag::Config;
    // Integer values sit at a limit of their type, so a narrowing or sign slip on the way through
    // JSON changes them. Starting addresses leave room for the 16-bit registers each value takes:
    // u64 at 18 needs four, so f follows at 22. The last tag declares int32 but holds a float32
    // value, so both types must be kept as given and neither derived from the other; its name
    // carries quotes and a newline to exercise escaping.
    d.tags = {
        Tag{"bool", DataType::boolean, 1, RegisterType::coil, HTTP::TypedValueBool{DataType::boolean, true}},
        Tag{"i8", DataType::int8, 2, RegisterType::holdingRegister, HTTP::TypedValueInt8{DataType::int8, -128}},
        Tag{"u8", DataType::uint8, 3, RegisterType::holdingRegister, HTTP::TypedValueUInt8{DataType::uint8, 255}},
        Tag{"i16", DataType::int16, 4, RegisterType::holdingRegister, HTTP::TypedValueInt16{DataType::int16, -32768}},
        Tag{"u16", DataType::uint16, 5, RegisterType::inputRegister, HTTP::TypedValueUInt16{DataType::uint16, 65535}},
        Tag{"i32", DataType::int32, 6, RegisterType::holdingRegister,
            HTTP::TypedValueInt32{DataType::int32, std::numeric_limits<std::int32_t>::min()}},
        Tag{"u32", DataType::uint32, 8, RegisterType::holdingRegister,
            HTTP::TypedValueUInt32{DataType::uint32, std::numeric_limits<std::uint32_t>::max()}},
        Tag{"i64", DataType::int64, 10, RegisterType::holdingRegister,
            HTTP::TypedValueInt64{DataType::int64, std::numeric_limits<std::int64_t>::min()}},
        Tag{"i64max", DataType::int64, 14, RegisterType::holdingRegister,
            HTTP::TypedValueInt64{DataType::int64, std::numeric_limits<std::int64_t>::max()}},
        Tag{"u64", DataType::uint64, 18, RegisterType::holdingRegister,
            HTTP::TypedValueUInt64{DataType::uint64, std::numeric_limits<std::uint64_t>::max()}},
        Tag{"f", DataType::float32, 22, RegisterType::holdingRegister, HTTP::TypedValueFloat{DataType::float32, 0.1f}},
        Tag{"f2", DataType::float32, 24, RegisterType::holdingRegister,
            HTTP::TypedValueFloat{DataType::float32, 1234567.891f}},
        Tag{"d", DataType::float64, 26, RegisterType::holdingRegister, HTTP::TypedValueDouble{DataType::float64, 0.1}},
        Tag{"d2", DataType::float64, 30, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, 1234567.891}},
        Tag{"d3", DataType::float64, 34, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, -0.0}},
        Tag{"d4", DataType::float64, 38, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, 2.0}},
        Tag{"d5", DataType::float64, 42, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, std::numeric_limits<double>::max()}},
        Tag{"d6", DataType::float64, 46, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, std::numeric_limits<double>::denorm_min()}},
        Tag{"d7", DataType::float64, 50, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, 12345678901234567890.0}},
        // Boost.JSON's own parser reads this one's shortest text as its neighbour.
        Tag{"d8", DataType::float64, 56, RegisterType::holdingRegister,
            HTTP::TypedValueDouble{DataType::float64, 1.2350000000000001e+110}},
        Tag{"mismatch \"quoted\"\n", DataType::int32, 54, RegisterType::holdingRegister,
            HTTP::TypedValueFloat{DataType::float32, 3.0f}},
    };
    return d;
}

// A network with every kind of item: devices of the three protocols on their own channels, and
// both kinds of gateway with devices behind them.
inline Mbus::Slave::Thread::ConfigList networkWithEverything()
{
    using Mbus::Slave::ChannelType;
    using Mbus::Slave::DeviceProtocol;
    using Mbus::Slave::GatewayProtocol;
    // Tests pick entries by index, such as 0 for the TCP device, 1 for the RTU device and 3 for
    // the gateway with two devices, so new threads belong at the end.
    Mbus::Slave::Thread::ConfigList threads;

    Mbus::Slave::Thread::Config tcp;
    // 65535 is the highest port a 16-bit number can hold.
    tcp.channel = HTTP::ChannelTCP{ChannelType::tcp, "127.0.0.1", 65535};
    tcp.assignItem(deviceWithEverything("tcp device", DeviceProtocol::modbusTCP, 0));
    threads.push_back(tcp);

    Mbus::Slave::Thread::Config rtu;
    rtu.channel = HTTP::ChannelSerial{ChannelType::serial, "COM1", 115200, 8, 1, 0};
    // 247 is the highest address the Modbus serial line allows for a single device.
    rtu.assignItem(deviceWithEverything("rtu device", DeviceProtocol::modbusRTU, 247));
    threads.push_back(rtu);

    Mbus::Slave::Thread::Config ascii;
    // Every field differs from the RTU channel above, so a field left at a fixed value or taken
    // from the wrong channel is seen.
    ascii.channel = HTTP::ChannelSerial{ChannelType::serial4, "/dev/ttyS1", 110, 7, 2, 2};
    ascii.assignItem(deviceWithEverything("ascii device", DeviceProtocol::modbusASCII, 1));
    threads.push_back(ascii);

    Mbus::Slave::Gateway::Config gatewayAscii{Mbus::Slave::NetworkItemType::gateway, "gw ascii",
                                              GatewayProtocol::MBTCP_MBASCII, {}};
    // Two devices, told apart by name and address, so their order in the gateway is checked too.
    gatewayAscii.devices = {deviceWithEverything("behind 1", DeviceProtocol::modbusASCII, 1),
                            deviceWithEverything("behind 2", DeviceProtocol::modbusASCII, 2)};
    Mbus::Slave::Thread::Config gw1;
    gw1.channel = HTTP::ChannelTCP{ChannelType::tcp, "0.0.0.0", 502};
    gw1.assignItem(gatewayAscii);
    threads.push_back(gw1);

    Mbus::Slave::Gateway::Config gatewayRtu{Mbus::Slave::NetworkItemType::gateway, "gw rtu",
                                            GatewayProtocol::MBTCP_MBRTU, {}};
    gatewayRtu.devices = {deviceWithEverything("behind 3", DeviceProtocol::modbusRTU, 3)};
    // Without tags and with the default mapping, this device covers an empty tag list behind a
    // gateway that is not itself empty.
    gatewayRtu.devices[0].tags.clear();
    gatewayRtu.devices[0].mapping = HTTP::defaultMappingConfig();
    Mbus::Slave::Thread::Config gw2;
    gw2.channel = HTTP::ChannelTCP{ChannelType::tcp, "0.0.0.0", 503};
    gw2.assignItem(gatewayRtu);
    threads.push_back(gw2);

    Mbus::Slave::Thread::Config empty;
    empty.channel = HTTP::ChannelTCP{ChannelType::tcp, "0.0.0.0", 504};
    // A gateway left at its default member values, so that fields nobody set make the round trip
    // as well.
    empty.assignItem(Mbus::Slave::Gateway::Config{});
    threads.push_back(empty);
    return threads;
}

}  // namespace qvtest
