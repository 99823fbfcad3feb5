// Fuzzes a device's REST input into its live memory: block lists, register lists, tag posts,
// puts and deletes, tag values and network items, mixed with master writes, each carried out as
// request processing does it: the body read by the model's readers, then validated, then applied
// only when the validation passes.
//
// Input: one byte of device settings, then operations, each a kind byte, a two-byte length and
// that many bytes of body. The low four bits of the kind choose the operation; with the high bit
// set the body is JSON text read as the router reads it, otherwise it is built from the bytes,
// so that well-formed requests are common.
//
// After every operation: every block reads back whole, every tag marked valid lies in the memory
// and the tag snapshot reads it, the memory has the mapping's size, and what the sessions
// queued can be sent. A validated operation never throws, but for a register list naming
// addresses outside the blocks, which request processing answers as a server-side error.
#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "model/ApiResult.h"
#include "model/ConfigConversions.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "modbus/Device.h"

namespace {

namespace HM = Common::JSONObject::HTTPMessage;
namespace json = boost::json;
using Mbus::Slave::Device::Device;
using Mbus::Slave::Device::RegisterType;
using Mbus::Slave::Device::Tag::DataType;

enum Kind {
    kBlockList,
    kRegisterList,
    kTagPost,
    kTagPut,
    kTagDelete,
    kTagValues,
    kNetworkItem,
    kMasterWrite,
    kKindCount,
};

// Reads the input front to back; past its end every read gives 0.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::int32_t word() { return static_cast<std::int32_t>(byte() << 8 | byte()); }
    bool done() const { return at >= size; }
};

// A prefixed address near the blocks: mostly the four prefixes, sometimes one no type has.
std::uint64_t prefixedAddress(Reader& in) {
    static const std::uint64_t prefixes[] = {0, 1, 3, 4, 9};
    const std::uint64_t prefix = prefixes[in.byte() % 5];
    return prefix * 100000 + static_cast<std::uint64_t>(in.word() % 100);
}

HM::TypedValue typedValue(Reader& in) {
    Mbus::Slave::Device::Tag::ValueBytes bytes{};
    const auto type = static_cast<DataType>(in.byte() % Mbus::Slave::Device::Tag::kDataTypeCount);
    for (std::uint8_t& b : bytes) b = in.byte();
    return Mbus::Slave::Device::Tag::typedValueOf(type, bytes);
}

std::string tagName(Reader& in) {
    static const char* const names[] = {"a", "A", "b", "speed", "SPEED", "level", "", "x"};
    return names[in.byte() % 8];
}

HM::ModbusBlockList blockList(Reader& in, const HM::ModbusBlockList& current) {
    HM::ModbusBlockList list = current;
    list.modbusBlockList.clear();
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i) {
        Mbus::Slave::Device::Mapping::Block block;
        block.startAddress = in.byte() - 2;  // a few negative starts
        block.numberOfRegisters = in.word() % 300;
        block.registerType = static_cast<RegisterType>(in.byte() % 5);
        block.overlap = static_cast<std::int8_t>(in.byte());
        list.modbusBlockList.push_back(block);
    }
    if (in.byte() & 1) list.prefixHolding = in.byte() % 10;  // may clash with another prefix
    return list;
}

std::vector<HM::RegisterList> registerLists(Reader& in) {
    std::vector<HM::RegisterList> lists(in.byte() % 3);
    for (HM::RegisterList& list : lists) {
        list.startingAddress = prefixedAddress(in);
        list.registerType = static_cast<RegisterType>(in.byte() % 4);
        list.values.resize(in.byte() % 20);
        for (std::uint16_t& value : list.values) value = static_cast<std::uint16_t>(in.word());
    }
    return lists;
}

HM::TagConfigList tagPost(Reader& in) {
    HM::TagConfigList posted;
    posted.tagConfigList.resize(in.byte() % 3);
    for (HM::TagConfig& tag : posted.tagConfigList) {
        tag.name = tagName(in);
        tag.dataType = static_cast<DataType>(in.byte() % Mbus::Slave::Device::Tag::kDataTypeCount);
        tag.startingAddress = prefixedAddress(in);
        tag.initialValue = typedValue(in);
    }
    return posted;
}

HM::TagConfigWithIDList tagPut(Reader& in) {
    HM::TagConfigWithIDList changed;
    changed.tagConfigWithIDList.resize(in.byte() % 3);
    for (HM::TagConfigWithID& tag : changed.tagConfigWithIDList) {
        tag.id = in.byte() % 8;
        tag.name = tagName(in);
        tag.dataType = static_cast<DataType>(in.byte() % Mbus::Slave::Device::Tag::kDataTypeCount);
        tag.startingAddress = prefixedAddress(in);
        tag.initialValue = typedValue(in);
    }
    return changed;
}

HM::TagIdList tagIds(Reader& in) {
    HM::TagIdList ids(in.byte() % 4);
    for (std::int32_t& id : ids) id = in.byte() % 8;
    return ids;
}

HM::TagIDValuePairList tagValues(Reader& in, const Device& device) {
    HM::TagIDValuePairList values;
    values.tagValueList.resize(in.byte() % 4);
    for (HM::TagIDValuePair& pair : values.tagValueList) {
        pair.id = in.byte() % 8;
        pair.value = typedValue(in);
        // Mostly of the tag's own type, so that the values pass the check and are written.
        if ((in.byte() & 3) != 0 && device.tags.hasId(pair.id)) {
            pair.value = Mbus::Slave::Device::Tag::convertTo(device.tags.findById(pair.id).config.dataType, pair.value);
        }
    }
    return values;
}

HM::NetworkItem networkItem(Reader& in) {
    HM::NetworkItemDeviceTCP item;
    item.name = "device";
    const std::uint8_t b = in.byte();
    item.registerAddressOffset = b & 1;
    item.integerByteOrder.byteOrder = (b >> 1) & 1;
    item.integerByteOrder.wordOrder = (b >> 2) & 1;
    item.integerByteOrder.bitOrder = (b >> 3) & 1;
    item.floatByteOrder.byteOrder = (b >> 4) & 1;
    item.floatByteOrder.wordOrder = (b >> 5) & 1;
    item.floatByteOrder.doubleWordOrder = (b >> 6) & 1;
    return HM::NetworkItemDevice{item};
}

// A master's write through the data table, as the channel thread makes it.
void masterWrite(Reader& in, Device& device) {
    const bool coils = in.byte() & 1;
    const int startRef = in.byte() % 70;
    const int count = in.byte() % 20 + 1;
    std::uint8_t values[40] = {};
    for (std::uint8_t& v : values) v = in.byte();
    if (coils) {
        device.writeCoils(startRef, values, count);
    } else {
        device.writeHoldingRegisters(startRef, values, count);
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "validated operation failed: %s\n", what);
    __builtin_trap();
}

// Request processing answers a failure of an applied request as a server-side error; here one
// only where it is documented.
template <class Apply>
void applyValidated(Apply apply, bool mayMissAddresses) {
    try {
        apply();
    } catch (const Mbus::Slave::Device::Mapping::Exception& e) {
        if (!mayMissAddresses || e.code != 0) fail(e.what());
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

void carryOut(Device& device, int kind, bool asJson, Reader& body) {
    const json::value jv = [&] {
        if (!asJson) return json::value();
        json::error_code error;
        json::value parsed = json::parse(
            json::string_view(reinterpret_cast<const char*>(body.data), body.size), error);
        return error ? json::value() : parsed;
    }();
    if (asJson && jv.is_null()) return;  // the router answers 400
    // Reading a body the router refuses ends the operation, as its 400 does.
    try {
        switch (kind) {
            case kBlockList: {
                const HM::ModbusBlockList list =
                    asJson ? json::value_to<HM::ModbusBlockList>(jv) : blockList(body, device.getModbusBlockList());
                if (Mbus::Slave::Device::Mapping::hasOverlap(HM::toMappingConfig(list))) return;
                applyValidated([&] { device.putModbusBlockList(list); }, false);
                applyValidated([&] { device.broadcastRegisterSnapshot(); }, false);
                applyValidated([&] { device.broadcastTagSnapshot(); }, false);
                return;
            }
            case kRegisterList: {
                const std::vector<HM::RegisterList> lists = asJson ? HM::readRegisterListArray(jv) : registerLists(body);
                const std::vector<std::uint8_t> before(device.memory.begin(), device.memory.end());
                try {
                    device.putRegisterList(lists);
                } catch (const Mbus::Slave::Device::Mapping::Exception& e) {
                    // Refused whole: nothing of it may have been written.
                    if (e.code != 0 || !std::equal(before.begin(), before.end(), device.memory.begin(), device.memory.end()))
                        __builtin_trap();
                } catch (...) {
                    __builtin_trap();
                }
                return;
            }
            case kTagPost: {
                const HM::TagConfigList posted = asJson ? json::value_to<HM::TagConfigList>(jv) : tagPost(body);
                if (device.validatePostTagConfigs(posted) != HM::ApiCode::ok) return;
                applyValidated([&] { device.postTagConfigs(posted); }, false);
                return;
            }
            case kTagPut: {
                const HM::TagConfigWithIDList changed = asJson ? json::value_to<HM::TagConfigWithIDList>(jv) : tagPut(body);
                if (device.validatePutTagConfigs(changed) != HM::ApiCode::ok) return;
                applyValidated([&] { device.putTagConfigs(changed); }, false);
                return;
            }
            case kTagDelete: {
                const HM::TagIdList ids = asJson ? HM::readTagIdList(jv) : tagIds(body);
                if (device.validateDeleteTagConfigs(ids) != HM::ApiCode::ok) return;
                applyValidated([&] { device.deleteTagConfigs(ids); }, false);
                return;
            }
            case kTagValues: {
                const HM::TagIDValuePairList values = asJson ? json::value_to<HM::TagIDValuePairList>(jv) : tagValues(body, device);
                if (device.validateTagValues(values) != HM::ApiCode::ok) return;
                applyValidated([&] { device.putTagValues(values); }, false);
                return;
            }
            case kNetworkItem: {
                const HM::NetworkItem item = asJson ? json::value_to<HM::NetworkItem>(jv) : networkItem(body);
                if (HM::isGateway(item)) return;  // refused by the item checks before
                applyValidated([&] { device.putNetworkItem(item); }, false);
                return;
            }
            case kMasterWrite:
                if (!asJson) masterWrite(body, device);
                return;
            default: return;
        }
    } catch (const std::exception&) {
        // Only the readers and the structured builders get here: an unreadable body.
    }
}

// What must hold between any two requests.
void checkInvariants(Device& device, Mbus::Slave::Device::MemoryUpdate::ServerQueue& server) {
    const Mbus::Slave::Device::Mapping::Mapping& mapping = *device.mapping;
    if (static_cast<std::int64_t>(device.memory.size()) != mapping.memorySize()) __builtin_trap();
    for (std::size_t i = 0; i < mapping.blocks.size(); ++i) {
        const Mbus::Slave::Device::Mapping::Block block = mapping.blockAt(i);
        if (block.numberOfRegisters == 0) continue;
        const std::int64_t count = static_cast<std::int64_t>(mapping.expandedWidth(i)) * block.numberOfRegisters;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
        try {
            device.readMemory(block.registerType, block.startAddress, count, out.data());
        } catch (...) {
            __builtin_trap();
        }
    }
    for (const Mbus::Slave::Device::Tag::Tag& tag : device.tags.tags) {
        const bool fits =
            Mbus::Slave::Device::Tag::fitsAt(tag.config.registerType, tag.config.startingAddress, tag.config.dataType, mapping);
        if (tag.addressInvalid == fits) __builtin_trap();
    }
    try {
        device.broadcastTagSnapshot();
    } catch (...) {
        __builtin_trap();
    }
    while (auto task = server.tryPop()) {
        device.popSessionTransactions(task->parameters.at(1).getUnsignedLong());
    }
}

Mbus::Slave::Device::Config initialConfig(std::uint8_t settings) {
    Mbus::Slave::Device::Config config;
    config.name = "device";
    config.protocol = Mbus::Slave::DeviceProtocol::modbusTCP;
    config.registerAddressOffset = settings & 1;
    config.integerByteOrder.byteOrder = (settings >> 1) & 1;
    config.floatByteOrder.wordOrder = (settings >> 2) & 1;
    config.mapping = HM::defaultMappingConfig();
    using Mbus::Slave::Device::Mapping::Block;
    config.mapping.blocks = {Block{1, 16, RegisterType::holdingRegister, 0}, Block{1, 32, RegisterType::coil, 0},
                             Block{1, 8, RegisterType::inputRegister, 0}, Block{1, 8, RegisterType::discreteInput, 0}};
    Mbus::Slave::Device::Tag::Config tag;
    tag.tagName = "speed";
    tag.dataType = DataType::int32;
    tag.registerType = RegisterType::holdingRegister;
    tag.startingAddress = 15;  // over holding registers 15 and 16
    tag.initialValue = HM::TypedValueInt32{.value = 0x01020304};
    config.tags.push_back(tag);
    tag.tagName = "level";
    tag.dataType = DataType::uint16;
    tag.registerType = RegisterType::coil;
    tag.startingAddress = 17;  // over coils 17 to 32
    tag.initialValue = HM::TypedValueUInt16{.value = 0x8001};
    config.tags.push_back(tag);
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    Mbus::Slave::Device::MemoryUpdate::ServerQueue server;
    Device device(1, initialConfig(in.byte()), &server);
    device.openRegisterListSession(1);
    device.openTagListSession(2);
    checkInvariants(device, server);
    while (!in.done()) {
        const std::uint8_t kind = in.byte();
        const std::size_t length = static_cast<std::size_t>(in.word());
        const std::size_t available = size - in.at;
        Reader body{data + in.at, length < available ? length : available};
        in.at += body.size;
        carryOut(device, (kind & 0x0F) % kKindCount, (kind & 0x80) != 0, body);
        checkInvariants(device, server);
    }
    return 0;
}
