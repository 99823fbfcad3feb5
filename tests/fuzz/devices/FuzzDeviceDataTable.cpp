// Fuzzes a device as the engine's data table: a block list the input chooses (valid or not), a tag
// over it, then request PDUs through the engine. A range the blocks do not hold must be refused,
// never read or written outside the device memory or the engine's buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "model/ConfigConversions.h"
#include "modbus/Device.h"
#include "modbus/engine/MbusSlaveServer.h"

namespace {

namespace HM = Common::JSONObject::HTTPMessage;

class PduEngine : public MbusSlaveServer {
public:
    PduEngine() : MbusSlaveServer(2) {}
    int serveOnce() override { return 0; }
    void close() override {}
    bool isOpen() override { return true; }
};

// Reads the input front to back; past its end every read gives 0.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::int32_t word() { return static_cast<std::int32_t>(byte() << 8 | byte()); }
};

Mbus::Slave::Device::Config configFrom(Reader& in) {
    Mbus::Slave::Device::Config config;
    config.name = "fuzz";
    config.registerAddressOffset = in.byte() & 1;
    config.integerByteOrder.byteOrder = in.byte() & 1;
    config.mapping = HM::defaultMappingConfig();
    config.mapping.blocks.clear();
    const int blocks = in.byte() % 5;
    for (int i = 0; i < blocks; ++i) {
        Mbus::Slave::Device::Mapping::Block block;
        block.startAddress = in.word() - 8;  // a few negative starts
        block.numberOfRegisters = in.word() % 3000 - 4;
        block.registerType = static_cast<Mbus::Slave::Device::RegisterType>(in.byte() % 4);
        block.overlap = static_cast<std::int8_t>(in.byte());
        config.mapping.blocks.push_back(block);
    }
    Mbus::Slave::Device::Tag::Config tag;
    tag.tagName = "t";
    tag.dataType = static_cast<Mbus::Slave::Device::Tag::DataType>(in.byte() % 11);
    tag.registerType = static_cast<Mbus::Slave::Device::RegisterType>(in.byte() % 4);
    tag.startingAddress = in.word();
    tag.initialValue = HM::TypedValueUInt64{.value = 0x0123456789ABCDEFull};
    config.tags.push_back(tag);
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const Mbus::Slave::Device::Config config = configFrom(in);
    Mbus::Slave::Device::MemoryUpdate::ServerQueue server;
    std::unique_ptr<Mbus::Slave::Device::Device> device;
    try {
        device = std::make_unique<Mbus::Slave::Device::Device>(1, config, &server);
    } catch (const Mbus::Slave::Device::Mapping::Exception&) {
        return 0;  // a block list no layout can hold is refused whole
    }
    device->openRegisterListSession(1);
    device->openTagListSession(2);
    PduEngine engine;
    engine.registerDataTable(-1, device.get());
    // The rest of the input is a series of PDUs, each behind its length byte.
    while (in.at < in.size) {
        const std::size_t length = std::min<std::size_t>(in.byte(), in.size - in.at);
        std::vector<std::uint8_t> frame(MbusSlaveServer::kMinFrameCapacity);
        frame[0] = 1;
        const std::size_t pdu = std::min<std::size_t>(length, frame.size() - 1);
        std::memcpy(frame.data() + 1, data + in.at, pdu);
        in.at += length;
        const int reply = engine.processPdu(frame.data(), static_cast<int>(pdu + 1));
        if (reply < 0 || reply > MbusSlaveServer::kMinFrameCapacity) __builtin_trap();
    }
    while (auto task = server.tryPop()) {
        device->popSessionTransactions(task->parameters.at(1).getUnsignedLong());
    }
    return 0;
}
