/*
 * Builds devices from short descriptions and collects what they send, without a real server. The
 * helper functions fill blocks, byte orders, tags and a whole device configuration with defaults
 * that a test overrides where it matters. The fixture passes such a configuration to a device
 * together with its own queue. Updates travel in two steps: the device puts a task for a session
 * on the queue, and the drain takes the task and fetches that session's waiting texts from the
 * device.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/ConfigConversions.h"
#include "modbus/Device.h"

namespace devicetest {

namespace HM = Common::JSONObject::HTTPMessage;
using Mbus::Slave::Device::Device;
using Mbus::Slave::Device::RegisterType;
using Mbus::Slave::Device::Mapping::Block;
using Mbus::Slave::Device::Tag::DataType;

// A copy of a device's register memory, to compare.
inline std::vector<std::uint8_t> bytesOf(const Mbus::Slave::Device::RegisterMemory& memory) {
    return std::vector<std::uint8_t>(memory.begin(), memory.end());
}

inline Block block(std::int32_t start, std::int32_t count, RegisterType type, std::int32_t overlap = 0) {
    return Block{start, count, type, overlap};
}

inline HM::ByteOrder byteOrder(int byte, int word = 0, int bit = 0, int dword = 0) {
    // The parameters run byte, word, bit, double word, which is not the order of the assignments
    // below; byteOrder(1, 1) sets byte and word order.
    HM::ByteOrder o;
    o.bitOrder = bit;
    o.byteOrder = byte;
    o.wordOrder = word;
    o.doubleWordOrder = dword;
    return o;
}

inline Mbus::Slave::Device::Tag::Config tagConfig(const std::string& name, DataType type, RegisterType registerType,
                                                  std::int32_t start, const HM::TypedValue& initial) {
    Mbus::Slave::Device::Tag::Config c;
    c.tagName = name;
    c.dataType = type;
    c.startingAddress = start;
    c.registerType = registerType;
    c.initialValue = initial;
    return c;
}

inline Mbus::Slave::Device::Config deviceConfig(std::vector<Block> blocks, HM::ByteOrder integerOrder = {},
                                                std::int32_t registerAddressOffset = 1) {
    Mbus::Slave::Device::Config c;
    c.name = "pump";
    c.protocol = Mbus::Slave::DeviceProtocol::modbusRTU;
    c.slaveAddress = 1;
    // With the default of 1, wire address 0 is register 1.
    c.registerAddressOffset = registerAddressOffset;
    c.integerByteOrder = integerOrder;
    c.mapping = HM::defaultMappingConfig();
    // Only the blocks are replaced; the address prefixes of the default mapping stay.
    c.mapping.blocks = std::move(blocks);
    return c;
}

// A device with its server queue; `drain` sends what the sessions queued, as the server would.
struct Fixture {
    explicit Fixture(const Mbus::Slave::Device::Config& config, std::int32_t id = 7)
        : device(std::make_unique<Device>(id, config, &server)) {}

    std::map<Common::ConnectionId, std::vector<std::string>> drain() {
        std::map<Common::ConnectionId, std::vector<std::string>> sent;
        while (auto task = server.tryPop()) {
            // The second task parameter carries the session id.
            const Common::ConnectionId session = task->parameters.at(1).getUnsignedLong();
            for (std::string& text : device->popSessionTransactions(session)) {
                sent[session].push_back(std::move(text));
            }
        }
        return sent;
    }

    // Declared before the device, which keeps a pointer to it, so that it is built first and
    // destroyed last.
    Mbus::Slave::Device::MemoryUpdate::ServerQueue server;
    std::unique_ptr<Device> device;
};

}  // namespace devicetest
