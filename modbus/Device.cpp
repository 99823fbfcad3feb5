/*
 * Keeps the register memory of one device and serves it to protocol calls, tags and sessions.
 * Writes of register values here all end in writeMemory, which changes the bytes, then informs the
 * sessions and then the tags. Typed values and register lists first become WriteEntry lists, which
 * writeRegisterRuns joins into contiguous runs. Protocol calls pass their reference through
 * address() and report a Mapping::Exception as 0. Where both locks are needed, memoryMutex is
 * taken before writeMutex; memoryMutex is recursive because these methods call each other while
 * holding it.
 */
#include "modbus/Device.h"

#include <algorithm>
#include <cstring>

#include "foundation/Messages.h"
#include "foundation/VLCommon.h"

namespace Mbus::Slave::Device {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
// A code of Mapping::Exception, whereas kPackedTooSmall belongs to the Exception of this
// namespace.
constexpr int kAddressNotFound = 0;
constexpr int kPackedTooSmall = 94;
constexpr std::uint8_t kExceptionStatus = 0x36;
constexpr int kRunIndicatorOn = 0xFF;
constexpr int kProductCode = 79;
constexpr int kVersionParts[3] = {1, 1, 1};
}  // namespace

const std::string vendorName = "Velantrico";
const std::string productName = "Quorvane";
const std::string vendorUrl = "https://www.velantrico.example";

std::string getProductVersionText() {
    return std::to_string(kVersionParts[0]) + "." + std::to_string(kVersionParts[1]) + "." +
           std::to_string(kVersionParts[2]);
}

Exception::Exception(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

Device::Device(std::int32_t id, const Config& config, MemoryUpdate::ServerQueue* serverQueue)
    : name(config.name),
      protocol(config.protocol),
      slaveAddress(config.slaveAddress),
      registerAddressOffset(config.registerAddressOffset),
      mapping(std::make_shared<Mapping::Mapping>(config.mapping)),
      serverQueue(serverQueue),
      tags(config.tags, serverQueue, mapping),
      integerByteOrder(makeByteOrderTable(config.integerByteOrder)),
      floatByteOrder(makeByteOrderTable(config.floatByteOrder)),
      id(id) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    memory = RegisterMemory(static_cast<std::size_t>(mapping->memorySize()));
    {
        // The inner scope ends this lock before writeRegisterRuns below, whose writeMemory takes
        // writeMutex again. It is not recursive, so one thread must not lock it twice.
        std::lock_guard<std::mutex> writeLock(writeMutex);
        tags.refreshAddressValidity(sessions, id);
    }
    // Puts the tags' current values into the fresh memory. This has to follow both the sizing of
    // the memory and the validity refresh, since tagValuesToEntries relies on each tag's
    // addressInvalid flag.
    writeRegisterRuns(tagValuesToEntries(tags.currentValues()));
}

// The unit of count depends on the register type: bits for bit registers, with one byte of 0 or 1
// written to out for each, and bytes for word registers, copied in memory order without byte-order
// translation. A count of zero or less, or any other register type, leaves out untouched.
void Device::readMemory(RegisterType registerType, std::int32_t address, std::int64_t count, std::uint8_t* out) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    if (count <= 0) {
        return;
    }
    const std::int32_t type = Mapping::toInt(registerType);
    if (isBitRegisterType(registerType)) {
        const Mapping::Mapping::Range range = mapping->resolveRange(type, address, count);
        // Counted in bits from the start of the memory, so a range may begin inside a byte. With
        // first 5 and firstBit 6 the start is 46, and i = 2 reads bit 48, which is bit 0 of byte
        // 6.
        const std::int64_t start = static_cast<std::int64_t>(range.first) * 8 + range.firstBit;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t bit = start + i;
            out[i] = static_cast<std::uint8_t>((memory[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1u);
        }
    } else if (isWordRegisterType(registerType)) {
        // An odd byte count needs its last register to exist as a whole: 5 bytes resolve 3
        // registers, though only 5 bytes are copied.
        const Mapping::Mapping::Range range = mapping->resolveRange(type, address, (count + 1) / 2);
        std::memcpy(out, memory.data() + range.first, static_cast<std::size_t>(count));
    }
}

// Takes count in the same units as readMemory. The range is resolved before any byte changes, so
// an address that does not resolve throws with the memory and its observers untouched. Both locks
// stay held through the notifications, so no other call of this method can slip between a change
// and its reports.
void Device::writeMemory(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    if (count <= 0 || !(isBitRegisterType(registerType) || isWordRegisterType(registerType))) {
        return;
    }
    const std::int32_t type = Mapping::toInt(registerType);
    if (isBitRegisterType(registerType)) {
        const Mapping::Mapping::Range range = mapping->resolveRange(type, address, count);
        const std::int64_t start = static_cast<std::int64_t>(range.first) * 8 + range.firstBit;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t bit = start + i;
            std::uint8_t& byte = memory[static_cast<std::size_t>(bit / 8)];
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
            // Any nonzero input byte sets the bit. Only the masked bit changes, because the
            // neighbours in the same byte may belong to other addresses.
            byte = data[i] != 0 ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
        }
    } else {
        const Mapping::Mapping::Range range = mapping->resolveRange(type, address, (count + 1) / 2);
        std::memcpy(memory.data() + range.first, data, static_cast<std::size_t>(count));
    }
    sessionSnapshot_.clear();
    if (sessions.count() > 0) {
        // The message is built from the memory just written, not from data, so it carries register
        // values with the byte order already resolved. Building it locks memoryMutex again on this
        // thread. With no sessions that work is skipped.
        sessions.broadcast(buildRegisterData(registerType, address, count, false), serverQueue, id);
    }
    tags.onMemoryWritten(registerType, address, count, data, id, sessions, integerByteOrder, floatByteOrder);
}

// Yields one value per bit or per 16-bit register. An odd byte count takes in the whole last
// register, so 3 bytes give 2 values; a count of zero or less gives a message with its address and
// type but no values.
std::shared_ptr<MemoryUpdate::RegisterData> Device::buildRegisterData(RegisterType registerType, std::int32_t address,
                                                                      std::int64_t count, bool post) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    const std::int32_t type = Mapping::toInt(registerType);
    auto data = std::make_shared<MemoryUpdate::RegisterData>(post, mapping->prefixedAddress(type, address), type);
    if (count <= 0) {
        return data;
    }
    std::vector<std::int32_t>& values = data->values();
    if (isBitRegisterType(registerType)) {
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
        readMemory(registerType, address, count, bits.data());
        values.reserve(bits.size());
        for (std::uint8_t bit : bits) {
            values.emplace_back(static_cast<int>(bit));
        }
    } else if (isWordRegisterType(registerType)) {
        const std::int64_t registers = (count + 1) / 2;
        const Mapping::Mapping::Range range = mapping->resolveRange(type, address, registers);
        values.reserve(static_cast<std::size_t>(registers));
        for (std::int64_t k = 0; k < registers; ++k) {
            unsigned value = 0;
            for (int i = 0; i < 2; ++i) {
                std::uint8_t byte = memory[static_cast<std::size_t>(range.first + 2 * k + i)];
                // The bits are mirrored within the byte before it is placed, the counterpart of
                // the mirroring in registerListsToEntries.
                if (integerByteOrder.reversesBits()) {
                    byte = reverseBits(byte);
                }
                // The permutation says how significant each memory byte is. Bytes 0x12, 0x34 give
                // 0x3412 with the identity (ranks 0, 1) and 0x1234 with swapped bytes (ranks 1,
                // 0).
                value |= static_cast<unsigned>(byte) << (8 * integerByteOrder.byteRankAt(1, i));
            }
            values.emplace_back(static_cast<int>(value));
        }
    }
    return data;
}

// Turns each listed value into an entry of its own at consecutive addresses: one byte for a bit
// register, otherwise two bytes in memory order. The register type comes from the list, not from
// the split address. Nothing is checked against the mapping here; writeRegisterRuns does that.
std::vector<Device::WriteEntry> Device::registerListsToEntries(const std::vector<HM::RegisterList>& lists) const {
    std::vector<WriteEntry> entries;
    for (const HM::RegisterList& list : lists) {
        const std::int32_t start = Mapping::Mapping::splitAddress(list.startingAddress).second;
        for (std::size_t i = 0; i < list.values.size(); ++i) {
            const std::uint16_t value = list.values[i];
            WriteEntry entry{static_cast<std::int32_t>(start + static_cast<std::int64_t>(i)), list.registerType, {}};
            if (isBitRegisterType(list.registerType)) {
                entry.bytes.push_back(value != 0 ? 1 : 0);
            } else {
                for (int m = 0; m < 2; ++m) {
                    // Picks the byte whose significance belongs at memory position m, the reverse
                    // of the decoding in buildRegisterData: 0x1234 with ranks 1, 0 is stored as
                    // 0x12, 0x34.
                    std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * integerByteOrder.byteRankAt(1, m)));
                    entry.bytes.push_back(integerByteOrder.reversesBits() ? reverseBits(byte) : byte);
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Joins entries that follow each other in address, so that a stretch of registers causes one write
// with one round of notifications. Entries are taken in the given order and not sorted. Holding
// register entries at 10 with 4 bytes, 12 with 2 and 20 with 2 become a run of 6 bytes at 10 and,
// where the address gap ends it, a run of 2 bytes at 20.
void Device::writeRegisterRuns(const std::vector<WriteEntry>& entries) {
    // Held over both passes, so that no other holder of this lock sees or changes the memory
    // between two runs. writeMemory takes it again, which its recursive type allows.
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    struct Run {
        RegisterType registerType;
        std::int32_t address;
        std::vector<std::uint8_t> bytes;
    };
    // Addresses of a register type beyond the four are no memory; writeMemory passes them over.
    const auto resolves = [this](RegisterType type, std::int32_t address, std::size_t bytes) {
        // An empty run passes as well, since writeMemory does nothing for a count of 0.
        if ((!isBitRegisterType(type) && !isWordRegisterType(type)) || bytes == 0) {
            return true;
        }
        const std::int64_t count = static_cast<std::int64_t>(bytes);
        try {
            mapping->resolveRange(Mapping::toInt(type), address, isBitRegisterType(type) ? count : (count + 1) / 2);
            return true;
        } catch (const Mapping::Exception&) {
            return false;
        }
    };
    // Every run is formed and resolved before the first is written, so that entries that do not
    // all lie in the memory write nothing.
    std::vector<Run> runs;
    std::size_t i = 0;
    while (i < entries.size()) {
        const WriteEntry& head = entries[i];
        const bool bits = isBitRegisterType(head.registerType);
        const std::int64_t width = bits ? 1 : 2;
        Run run{head.registerType, head.address, {}};
        const auto append = [&](std::vector<std::uint8_t>& bytes, const WriteEntry& entry) {
            for (std::uint8_t byte : entry.bytes) {
                bytes.push_back(bits ? (byte != 0 ? 1 : 0) : byte);
            }
        };
        append(run.bytes, head);
        std::size_t j = i + 1;
        // A register run grows only while it ends on a register boundary: a 1-byte value fills
        // the first byte of its own register and never the free half of the one before. It also
        // grows only while it stays one stretch of the memory: entries that follow each other in
        // address may lie in blocks apart in memory.
        while (j < entries.size() && entries[j].registerType == head.registerType &&
               static_cast<std::int64_t>(run.bytes.size()) % width == 0 &&
               entries[j].address == head.address + static_cast<std::int64_t>(run.bytes.size()) / width) {
            // The entry is appended on trial, because the check needs the length of the grown run.
            // If that no longer resolves as one stretch, the bytes are taken off again and the
            // same entry becomes the head of the next run.
            const std::size_t before = run.bytes.size();
            append(run.bytes, entries[j]);
            if (!resolves(head.registerType, head.address, run.bytes.size())) {
                run.bytes.resize(before);
                break;
            }
            ++j;
        }
        // Every successful growth step has been checked already; this catches a head entry that
        // does not resolve even by itself.
        if (!resolves(run.registerType, run.address, run.bytes.size())) {
            throw Mapping::Exception(kAddressNotFound);
        }
        runs.push_back(std::move(run));
        i = j;
    }
    for (const Run& run : runs) {
        writeMemory(run.registerType, run.address, static_cast<std::int64_t>(run.bytes.size()), run.bytes.data());
    }
}

// Packs one flag per input byte into bits, lowest bit first, and leaves the unused high bits of
// the last byte 0. Ten set flags need 2 bytes and give 0xFF, 0x03. The capacity is checked before
// the first write, so a failure leaves out untouched.
void Device::packBits(const std::uint8_t* bits, int count, std::uint8_t* out, int capacity) {
    const int needed = (count + 7) / 8;
    if (capacity < needed) {
        throw Exception(kPackedTooSmall);
    }
    for (int b = 0; b < needed; ++b) {
        std::uint8_t byte = 0;
        for (int j = 0; j < 8 && 8 * b + j < count; ++j) {
            if (bits[8 * b + j] != 0) {
                byte = static_cast<std::uint8_t>(byte | (1u << j));
            }
        }
        out[b] = byte;
    }
}

std::vector<std::uint8_t> Device::encodeValueBytes(const ByteOrderTable& table, Tag::DataType dataType,
                                                   const HM::TypedValue& value) {
    return Tag::encodeValueBytes(table, dataType, value);
}

std::vector<std::uint8_t> Device::encodeValueBits(const ByteOrderTable& table, Tag::DataType dataType,
                                                  const HM::TypedValue& value) {
    return Tag::encodeValueBits(table, dataType, value);
}

std::vector<Device::WriteEntry> Device::tagValuesToEntries(
    const std::vector<std::pair<std::int32_t, HM::TypedValue>>& pairs) const {
    std::vector<WriteEntry> entries;
    for (const auto& [tagId, value] : pairs) {
        const Tag::Tag& tag = tags.findById(tagId);
        // Left out because a single entry that does not resolve makes writeRegisterRuns reject the
        // whole list, valid tags included.
        if (tag.addressInvalid) {
            continue;
        }
        const Tag::DataType type = tag.config.dataType;
        const ByteOrderTable& table = Tag::tableFor(type, integerByteOrder, floatByteOrder);
        WriteEntry entry{tag.config.startingAddress, tag.config.registerType, {}};
        // Matches the two units of writeMemory: one byte per bit for bit registers, bytes in
        // memory order for word registers. The entry holds the whole value, so it may span several
        // addresses.
        entry.bytes = isBitRegisterType(tag.config.registerType) ? encodeValueBits(table, type, value) : encodeValueBytes(table, type, value);
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {
// Here count is in registers, while readMemory wants bytes for word registers; it is widened
// before doubling so that the product cannot overflow an int. The bytes reach values as they lie
// in memory. A range that does not resolve gives 0, and exceptions of other types pass on to the
// caller.
int readRegisters(Device& device, RegisterType type, int startRef, std::uint8_t values[], int count) {
    if (count <= 0) {
        return 0;
    }
    try {
        device.readMemory(type, device.address(startRef), static_cast<std::int64_t>(count) * 2, values);
        return 1;
    } catch (const Mapping::Exception&) {
        return 0;
    }
}
}  // namespace

int Device::readHoldingRegisters(int startRef, std::uint8_t values[], int count) {
    return readRegisters(*this, RegisterType::holdingRegister, startRef, values, count);
}

int Device::writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) {
    if (count <= 0) {
        return 0;
    }
    try {
        // The bytes are stored as received, without translation. Going through writeMemory makes a
        // write from the protocol side reach sessions and tags like any other.
        writeMemory(RegisterType::holdingRegister, address(startRef), static_cast<std::int64_t>(count) * 2, values);
        return 1;
    } catch (const Mapping::Exception&) {
        return 0;
    }
}

int Device::readInputRegisters(int startRef, std::uint8_t values[], int count) {
    return readRegisters(*this, RegisterType::inputRegister, startRef, values, count);
}

namespace {
int readBits(Device& device, RegisterType type, int startRef, std::uint8_t bits[], int count) {
    if (count <= 0) {
        return 0;
    }
    try {
        // readMemory delivers one byte per bit, whereas the caller expects eight bits to a byte,
        // so the bits are gathered here first and then packed.
        std::vector<std::uint8_t> expanded(static_cast<std::size_t>(count), 0);
        device.readMemory(type, device.address(startRef), count, expanded.data());
        // The caller's buffer must hold (count + 7) / 8 bytes, for example 3 for 17 bits. Since
        // that same figure is passed as the capacity, the size check in packBits cannot fail here.
        Device::packBits(expanded.data(), count, bits, (count + 7) / 8);
        return 1;
    } catch (const Mapping::Exception&) {
        return 0;
    }
}
}  // namespace

int Device::readCoils(int startRef, std::uint8_t bits[], int count) {
    return readBits(*this, RegisterType::coil, startRef, bits, count);
}

int Device::readDiscreteInputs(int startRef, std::uint8_t bits[], int count) {
    return readBits(*this, RegisterType::discreteInput, startRef, bits, count);
}

int Device::writeCoils(int startRef, const std::uint8_t bits[], int count) {
    if (count <= 0) {
        return 0;
    }
    try {
        std::vector<std::uint8_t> expanded(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // Unpacks lowest bit first, the reverse of packBits: the coil at index 9 comes from
            // bit 1 of bits[1].
            expanded[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((bits[i / 8] >> (i % 8)) & 1u);
        }
        writeMemory(RegisterType::coil, address(startRef), count, expanded.data());
        return 1;
    } catch (const Mapping::Exception&) {
        return 0;
    }
}

std::uint8_t Device::readExceptionStatus() { return kExceptionStatus; }

// The name is copied without a terminator, so the returned length is what marks its end: the 8
// characters of productName with a maxLength of 5 give 5 bytes and the result 5.
int Device::reportServerId(char buffer[], int maxLength) {
    if (buffer == nullptr || maxLength <= 0) {
        return 0;
    }
    return VL::copyToBuffer(buffer, maxLength, productName);
}

int Device::getRunIndicator() { return kRunIndicatorOn; }

// An object id outside 0 to 4 gives 0 and leaves the buffer alone. Otherwise the result is the
// length of the full text, so a call with a null buffer only measures it. As in reportServerId, no
// terminator is added.
int Device::readDeviceIdentificationObject(int objectId, char buffer[], int maxLength) {
    std::string text;
    switch (objectId) {
        case 0: text = vendorName; break;
        case 1: text = std::to_string(kProductCode); break;
        case 2: text = getProductVersionText(); break;
        case 3: text = vendorUrl; break;
        case 4: text = productName; break;
        default: return 0;
    }
    if (buffer != nullptr && maxLength > 0) {
        VL::copyToBuffer(buffer, maxLength, text);
    }
    return VL::toInt(text.size());
}

}  // namespace Mbus::Slave::Device
