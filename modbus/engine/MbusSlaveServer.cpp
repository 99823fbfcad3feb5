/*
 * Answers Modbus requests in place: processPdu takes a frame of address, function code and data,
 * serveFunction picks the handler, and the handler leaves its reply in the same buffer and returns
 * the length, 0 meaning no reply. The data lies behind the table registered for frame[0], and
 * access brackets an operation on it with beginAccess and endAccess. Coil and register addresses
 * count from 0 in the frame and from 1 in the table calls. Beside this, a contact time for each
 * address lets checkMasterTimeouts report a silent master and msUntilMasterTimeout bound an idle
 * wait.
 */
#include "modbus/engine/MbusSlaveServer.h"

#include <algorithm>
#include <cstring>

#include "platform/TickCount.h"

namespace {

constexpr int kMaxReadBits = 2000;
constexpr int kMaxWriteBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 125;
constexpr int kMaxRecordLength = 125;
constexpr int kMinFileRequestBytes = 7;
// Room for 35 sub-requests of 7 bytes; readFileRecord sizes its local copy by this.
constexpr int kMaxFileRequestBytes = 245;
constexpr int kFileSubRequestSize = 7;
// With address, function code and byte count in front, the longest reply is 254 bytes.
constexpr int kMaxFileResponseBytes = 251;
constexpr int kMaxServerIdLength = 249;
constexpr int kServerIdCapacity = 250;
constexpr int kDeviceIdentificationMei = 14;
constexpr int kDeviceIdentificationBudget = 253;
constexpr int kObjectCapacity = 245;
// The fixed part of the reply, frame[0] to frame[7]; a reply of just this length carries no
// object.
constexpr int kEmptyIdentificationReply = 8;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Quantities are signed on the wire's reading: 0x8000 and above fail every range check.
int s16(const std::uint8_t* p) { return static_cast<std::int16_t>(u16(p)); }

int exceptionReply(std::uint8_t frame[], std::uint8_t code) {
    // The top bit marks the exception, so function 3 comes back as 0x83. The address in frame[0]
    // stays, and whatever a handler wrote behind the code is cut off by the length of 3.
    frame[1] |= 0x80;
    frame[2] = code;
    return 3;
}

}  // namespace

MbusSlaveServer::MbusSlaveServer(int protocol) {
    transactionContext.protocol = protocol;
    const std::uint32_t now = Platform::tickCount();
    lastContactTick = now;
    for (auto& contact : contactTimes) contact = {now, 0};
}

MbusDataTableInterface* MbusSlaveServer::getDataTable(int slaveAddress) const {
    if (slaveAddress < 0 || slaveAddress >= kAddressCount) return nullptr;
    return dataTables[slaveAddress];
}

int MbusSlaveServer::registerDataTable(int slaveAddress, MbusDataTableInterface* table) {
    // -1 stands for all addresses. A null table is accepted and takes the address out of service.
    if (slaveAddress < -1 || slaveAddress >= kAddressCount) return MbusResult::kIllegalArgument;
    const std::uint32_t now = Platform::tickCount();
    const auto timeout = static_cast<std::uint32_t>(masterTimeout);
    const int first = slaveAddress == -1 ? 0 : slaveAddress;
    const int last = slaveAddress == -1 ? kAddressCount - 1 : slaveAddress;
    for (int address = first; address <= last; ++address) {
        dataTables[address] = table;
        contactTimes[address] = {now, timeout};
    }
    // Rebuilt in ascending order from the registered tables, so the watch loops below can call
    // each listed table without a null check.
    tableAddresses.clear();
    // 255 is not watched: it is the catch-all unit identifier of a TCP gateway.
    for (int address = 0; address < kAddressCount - 1; ++address) {
        if (dataTables[address] != nullptr) tableAddresses.push_back(static_cast<std::uint8_t>(address));
    }
    return MbusResult::kSuccess;
}

// With a wake event the wait may last until the next master time-out, and -1 then means no limit;
// without one the caller's bound applies.
int MbusSlaveServer::idleWaitMs(int bound) const { return wake == nullptr ? bound : msUntilMasterTimeout(); }

int MbusSlaveServer::msUntilMasterTimeout() const {
    if (masterTimeout == 0) return -1;
    const std::uint32_t now = Platform::tickCount();
    std::int64_t soonest = -1;
    const MbusDataTableInterface* asked = nullptr;
    bool watches = false;
    for (const std::uint8_t address : tableAddresses) {
        // Neighbouring addresses mostly share one table: asked once for the run.
        if (dataTables[address] != asked) {
            // asked starts as null and listed tables are not null, so the first address puts the
            // question to its table.
            asked = dataTables[address];
            watches = asked->watchesMasterTimeout();
        }
        if (!watches) continue;
        const ContactTime& contact = contactTimes[address];
        // Unsigned subtraction stays right when the tick count wraps: a contact at 0xFFFFFFF0 seen
        // at 0x10 gives 0x20, or 32.
        const std::uint32_t silent = now - contact.tick;
        // An overdue address gives 0, not a wrapped difference, so the wait ends at once and the
        // next check reports it.
        const std::int64_t left = silent >= contact.timeout ? 0 : static_cast<std::int64_t>(contact.timeout - silent);
        if (soonest < 0 || left < soonest) soonest = left;
    }
    // Still -1 when no listed table watches, which means waiting without limit.
    return static_cast<int>(soonest);
}

int MbusSlaveServer::checkMasterTimeouts() {
    if (!isOpen()) return MbusResult::kIllegalState;
    if (masterTimeout == 0) return MbusResult::kSuccess;
    const std::uint32_t now = Platform::tickCount();
    const MbusDataTableInterface* asked = nullptr;
    bool watches = false;
    for (const std::uint8_t address : tableAddresses) {
        MbusDataTableInterface* table = dataTables[address];
        // A table that does not watch does nothing on a time-out.
        if (table != asked) {
            asked = table;
            watches = table->watchesMasterTimeout();
        }
        if (!watches) continue;
        ContactTime& contact = contactTimes[address];
        if (now - contact.tick >= contact.timeout) {
            table->onMasterTimeout();
            // Restarting the clock makes a lasting silence report once per masterTimeout and not
            // on every pass.
            contact = {now, static_cast<std::uint32_t>(masterTimeout)};
        }
    }
    return MbusResult::kSuccess;
}

void MbusSlaveServer::resetLastContact() {
    // Only the server-wide contact is reset; the times kept per address run on.
    lastContactTick = Platform::tickCount();
    lastContactTimeout = 0;
}

void MbusSlaveServer::recordContact(int slaveAddress) {
    const std::uint32_t now = Platform::tickCount();
    const auto timeout = static_cast<std::uint32_t>(masterTimeout);
    lastContactTick = now;
    lastContactTimeout = timeout;
    // The mask keeps the index between 0 and 255.
    contactTimes[slaveAddress & 0xFF] = {now, timeout};
}

// beginAccess and endAccess always pair up, also when the operation throws, so that a table
// locking in beginAccess is never left locked.
template <typename Operation>
auto MbusSlaveServer::access(MbusDataTableInterface* table, Operation operation) {
    // Called outside the try block: if beginAccess itself throws, endAccess is not called.
    table->beginAccess();
    // Set after beginAccess, so that a table which locks there has its context changed under the
    // lock.
    table->context = &transactionContext;
    try {
        // The result is kept in a local so that endAccess runs before it is returned; an operation
        // must therefore return a value.
        auto result = operation();
        table->endAccess();
        return result;
    } catch (...) {
        table->endAccess();
        throw;
    }
}

int MbusSlaveServer::processPdu(std::uint8_t frame[], int length) {
    // Fewer than an address and a function code: nothing to answer, and nothing may be read from
    // whatever the buffer held before.
    if (length < 2 || dataTables[frame[0]] == nullptr) return 0;
    const int replyLength = serveFunction(frame, length);
    // The request has been carried out in full by now; only the sending of an exception is
    // suppressed.
    if (dropExceptionReplies != 0 && replyLength > 0 && (frame[1] & 0x80) != 0) return 0;
    return replyLength;
}

int MbusSlaveServer::serveFunction(std::uint8_t frame[], int length) {
    switch (frame[1]) {
        case 1:
        case 2:
            return readBits(frame, length);
        case 3:
        case 4:
            return readRegisters(frame, length);
        case 5:
            return writeSingleCoil(frame, length);
        case 6:
            return writeSingleRegister(frame, length);
        case 7: {
            // The length leaves out transport bytes such as a CRC, so a request without data is
            // exactly 2 long.
            if (length != 2) return exceptionReply(frame, kIllegalDataValue);
            MbusDataTableInterface* table = dataTables[frame[0]];
            frame[2] = access(table, [&] { return table->readExceptionStatus(); });
            return 3;
        }
        case 8:
            // Sub-function 0 echoes; the sub-function field itself must be there.
            if (length < 4) return 0;
            if (u16(frame + 2) != 0) return exceptionReply(frame, kIllegalFunction);
            // The request still in the buffer is the reply, data included.
            return length;
        case 15:
            return writeMultipleCoils(frame, length);
        case 16:
            return writeMultipleRegisters(frame, length);
        case 17:
            return reportServerId(frame, length);
        case 20:
            return readFileRecord(frame, length);
        case 21:
            return writeFileRecord(frame, length);
        case 22:
            return maskWriteRegister(frame, length);
        case 23:
            return readWriteRegisters(frame, length);
        case 43:
            return encapsulatedInterface(frame, length);
        default:
            return exceptionReply(frame, kIllegalFunction);
    }
}

int MbusSlaveServer::readBits(std::uint8_t frame[], int length) {
    // Address, function code, start and quantity make exactly 6 bytes, and the fields below may be
    // read only once that is certain.
    if (length != 6) return exceptionReply(frame, kIllegalDataValue);
    const int start = u16(frame + 2);
    const int quantity = s16(frame + 4);
    if (quantity < 1 || quantity > kMaxReadBits) return exceptionReply(frame, kIllegalDataAddress);
    // Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2.
    const int byteCount = (quantity + 7) / 8;
    // The padding bits of the last byte go out as zeros whatever the table leaves there.
    std::memset(bitBuffer, 0, static_cast<std::size_t>(byteCount));
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok = access(table, [&] {
        return frame[1] == 1 ? table->readCoils(start + 1, bitBuffer, quantity)
                             : table->readDiscreteInputs(start + 1, bitBuffer, quantity);
    });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    // For 10 bits the mask is (1 << 2) - 1 = 0x03, which clears the upper six bits of the second
    // byte. A multiple of 8 must skip this, since its mask would be 0 and wipe a full byte.
    if (quantity % 8 != 0) bitBuffer[byteCount - 1] &= static_cast<std::uint8_t>((1u << (quantity % 8)) - 1);
    frame[2] = static_cast<std::uint8_t>(byteCount);
    std::memcpy(frame + 3, bitBuffer, static_cast<std::size_t>(byteCount));
    return byteCount + 3;
}

int MbusSlaveServer::readRegisters(std::uint8_t frame[], int length) {
    if (length != 6) return exceptionReply(frame, kIllegalDataValue);
    const int start = u16(frame + 2);
    const int quantity = s16(frame + 4);
    if (quantity < 1 || quantity > kMaxReadRegisters) return exceptionReply(frame, kIllegalDataAddress);
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok = access(table, [&] {
        return frame[1] == 3 ? table->readHoldingRegisters(start + 1, registerBuffer, quantity)
                             : table->readInputRegisters(start + 1, registerBuffer, quantity);
    });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    // The limit of 125 registers keeps this at 250 or less, so it fits the single count byte.
    frame[2] = static_cast<std::uint8_t>(2 * quantity);
    // Copied without swapping, so the table has to deliver each register in wire order, high byte
    // first. The write handlers likewise pass the frame's bytes on as they came.
    std::memcpy(frame + 3, registerBuffer, static_cast<std::size_t>(2 * quantity));
    return 2 * quantity + 3;
}

int MbusSlaveServer::writeSingleCoil(std::uint8_t frame[], int length) {
    if (length != 6) return exceptionReply(frame, kIllegalDataValue);
    const std::uint16_t value = u16(frame + 4);
    // Only 0xFF00 (on) and 0x0000 (off) are accepted; other values are refused before the table is
    // called.
    if (value != 0xFF00 && value != 0x0000) return exceptionReply(frame, kIllegalDataValue);
    const std::uint8_t bit = value == 0xFF00 ? 1 : 0;
    MbusDataTableInterface* table = dataTables[frame[0]];
    // The coil goes to the table as a packed bit field of one, with the state in the lowest bit.
    const int ok = access(table, [&] { return table->writeCoils(u16(frame + 2) + 1, &bit, 1); });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    // The reply to a successful write is the request itself, which is still unchanged in the
    // buffer.
    return 6;
}

int MbusSlaveServer::writeSingleRegister(std::uint8_t frame[], int length) {
    if (length != 6) return exceptionReply(frame, kIllegalDataValue);
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok = access(table, [&] { return table->writeHoldingRegisters(u16(frame + 2) + 1, frame + 4, 1); });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    return 6;
}

int MbusSlaveServer::writeMultipleCoils(std::uint8_t frame[], int length) {
    // The length test comes first so that frame[6] is read only when it was received. For 10 coils
    // the byte count is 2 and the request is 9 long.
    if (length < 7 || length != frame[6] + 7) return exceptionReply(frame, kIllegalDataValue);
    const int byteCount = frame[6];
    const int quantity = s16(frame + 4);
    if (quantity < 1 || quantity > kMaxWriteBits || byteCount != (quantity + 7) / 8)
        return exceptionReply(frame, kIllegalDataAddress);
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok = access(table, [&] { return table->writeCoils(u16(frame + 2) + 1, frame + 7, quantity); });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    // Address, function code, start and quantity already stand at the front; cutting off the data
    // makes the reply.
    return 6;
}

int MbusSlaveServer::writeMultipleRegisters(std::uint8_t frame[], int length) {
    if (length < 7 || length != frame[6] + 7) return exceptionReply(frame, kIllegalDataValue);
    const int byteCount = frame[6];
    const int quantity = s16(frame + 4);
    // A mismatch answers with an illegal data value, while 0 registers with 0 bytes pass here and
    // get an illegal data address from the next check.
    if (byteCount != 2 * quantity) return exceptionReply(frame, kIllegalDataValue);
    if (quantity < 1 || quantity > kMaxWriteRegisters) return exceptionReply(frame, kIllegalDataAddress);
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok =
        access(table, [&] { return table->writeHoldingRegisters(u16(frame + 2) + 1, frame + 7, quantity); });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    return 6;
}

int MbusSlaveServer::reportServerId(std::uint8_t frame[], int length) {
    if (length != 2) return exceptionReply(frame, kIllegalDataValue);
    MbusDataTableInterface* table = dataTables[frame[0]];
    int running = 0;
    const int idLength = access(table, [&] {
        // The text goes straight to its final place, leaving frame[2] free for the count. Both
        // queries share one access, so a locking table gives a matching pair.
        const int k = table->reportServerId(reinterpret_cast<char*>(frame + 3), kServerIdCapacity);
        running = table->getRunIndicator();
        return k;
    });
    if (idLength < 1 || idLength > kMaxServerIdLength) return exceptionReply(frame, kServerDeviceFailure);
    // The count covers the text and the run indicator behind it: a text of 5 gives a count of 6
    // and a reply of 9 bytes.
    frame[2] = static_cast<std::uint8_t>(idLength + 1);
    frame[3 + idLength] = running != 0 ? 0xFF : 0x00;
    return idLength + 4;
}

int MbusSlaveServer::readFileRecord(std::uint8_t frame[], int length) {
    if (length < 3 || length != frame[2] + 3) return exceptionReply(frame, kIllegalDataValue);
    const int byteCount = frame[2];
    // Each sub-request has a fixed size here, so a byte count that is no multiple of 7 cannot be
    // split up.
    if (byteCount < kMinFileRequestBytes || byteCount > kMaxFileRequestBytes || byteCount % kFileSubRequestSize != 0)
        return exceptionReply(frame, kIllegalDataValue);
    // The response grows over the sub-requests faster than they are consumed: read them from a copy.
    std::uint8_t requests[kMaxFileRequestBytes];
    std::memcpy(requests, frame + 3, static_cast<std::size_t>(byteCount));
    MbusDataTableInterface* table = dataTables[frame[0]];
    int responseLength = 0;
    for (int offset = 0; offset < byteCount; offset += kFileSubRequestSize) {
        const std::uint8_t* request = requests + offset;
        const int referenceType = static_cast<std::int8_t>(request[0]);
        const int fileNumber = u16(request + 1);
        const int recordNumber = u16(request + 3);
        const int recordLength = s16(request + 5);
        // An error in a later sub-request replaces the whole reply with an exception, including
        // records already gathered.
        if (recordLength < 1 || recordLength > kMaxRecordLength) return exceptionReply(frame, kServerDeviceFailure);
        const int ok = access(table, [&] {
            return table->readFileRecord(referenceType, fileNumber, recordNumber, registerBuffer, recordLength);
        });
        if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
        // Tested before the copy, so the reply cannot grow past its limit. A record of 124
        // registers takes 2 + 248 = 250 bytes and fits; one of 125 needs 252 and is refused.
        if (responseLength + 2 + 2 * recordLength > kMaxFileResponseBytes)
            return exceptionReply(frame, kServerDeviceFailure);
        std::uint8_t* out = frame + 3 + responseLength;
        // Counts the reference type byte and the data but not itself, so 2 registers give 5.
        out[0] = static_cast<std::uint8_t>(2 * recordLength + 1);
        out[1] = request[0];
        std::memcpy(out + 2, registerBuffer, static_cast<std::size_t>(2 * recordLength));
        responseLength += 2 + 2 * recordLength;
    }
    frame[2] = static_cast<std::uint8_t>(responseLength);
    return responseLength + 3;
}

int MbusSlaveServer::writeFileRecord(std::uint8_t frame[], int length) {
    if (length < 3 || length != frame[2] + 3) return exceptionReply(frame, kIllegalDataValue);
    const int byteCount = frame[2];
    if (byteCount < kMinFileRequestBytes || byteCount > kMaxFileRequestBytes)
        return exceptionReply(frame, kIllegalDataValue);
    MbusDataTableInterface* table = dataTables[frame[0]];
    const std::uint8_t* requests = frame + 3;
    int offset = 0;
    while (byteCount - offset >= kFileSubRequestSize) {
        const std::uint8_t* request = requests + offset;
        const int recordLength = s16(request + 5);
        // Breaking out leaves offset short of byteCount, which the check after the loop turns into
        // an exception.
        if (recordLength < 1 || recordLength > kMaxRecordLength) break;
        // A record is its 7-byte header plus the data: with 2 registers it ends 11 bytes further
        // on.
        const int end = offset + kFileSubRequestSize + 2 * recordLength;
        if (end > byteCount) break;
        const int ok = access(table, [&] {
            return table->writeFileRecord(static_cast<std::int8_t>(request[0]), u16(request + 1), u16(request + 3),
                                          request + kFileSubRequestSize, recordLength);
        });
        // Records are written as they are reached, so those before a failing one stay written.
        if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
        offset = end;
    }
    // Catches a bad record length, a record running past the request and leftover bytes too few
    // for a header.
    if (offset != byteCount) return exceptionReply(frame, kServerDeviceFailure);
    return length;
}

int MbusSlaveServer::maskWriteRegister(std::uint8_t frame[], int length) {
    if (length != 8) return exceptionReply(frame, kIllegalDataValue);
    const int reference = u16(frame + 2) + 1;
    const std::uint8_t* andMask = frame + 4;
    const std::uint8_t* orMask = frame + 6;
    MbusDataTableInterface* table = dataTables[frame[0]];
    const int ok = access(table, [&] {
        std::uint8_t value[2];
        // Reading and writing back share one access, so a table that locks lets no other change in
        // between.
        if (table->readHoldingRegisters(reference, value, 1) == 0) return 0;
        // A bit set in the AND mask keeps the register's value, and a cleared one takes the OR
        // mask's bit. With 0x3C, AND 0xF0 and OR 0x05 the result is 0x30 | 0x05 = 0x35. Value and
        // masks are in the same byte order, so they combine byte by byte.
        for (int i = 0; i < 2; ++i)
            value[i] = static_cast<std::uint8_t>((value[i] & andMask[i]) | (orMask[i] & ~andMask[i]));
        return table->writeHoldingRegisters(reference, value, 1);
    });
    if (ok == 0) return exceptionReply(frame, kIllegalDataAddress);
    return 8;
}

int MbusSlaveServer::readWriteRegisters(std::uint8_t frame[], int length) {
    if (length < 11 || length != frame[10] + 11) return exceptionReply(frame, kIllegalDataValue);
    const int readStart = u16(frame + 2);
    const int readQuantity = s16(frame + 4);
    const int writeStart = u16(frame + 6);
    const int writeQuantity = s16(frame + 8);
    const int writeByteCount = frame[10];
    MbusDataTableInterface* table = dataTables[frame[0]];
    // The quantities are checked inside the access bracket: a table sees begin and end also for
    // a request that turns out invalid.
    const int result = access(table, [&]() -> int {
        if (readQuantity < 1 || readQuantity > kMaxReadRegisters || writeByteCount != 2 * writeQuantity ||
            writeQuantity < 1 || writeQuantity > kMaxWriteRegisters)
            return -1;
        // The write comes first, so where the two ranges overlap the reply shows the new values.
        if (table->writeHoldingRegisters(writeStart + 1, frame + 11, writeQuantity) == 0) return 0;
        return table->readHoldingRegisters(readStart + 1, registerBuffer, readQuantity);
    });
    // -1 for bad quantities and 0 for a table's refusal end in the same exception.
    if (result <= 0) return exceptionReply(frame, kIllegalDataAddress);
    frame[2] = static_cast<std::uint8_t>(2 * readQuantity);
    std::memcpy(frame + 3, registerBuffer, static_cast<std::size_t>(2 * readQuantity));
    return 2 * readQuantity + 3;
}

int MbusSlaveServer::encapsulatedInterface(std::uint8_t frame[], int length) {
    if (length < 3) return exceptionReply(frame, kIllegalDataValue);
    if (frame[2] != kDeviceIdentificationMei) return exceptionReply(frame, kIllegalFunction);
    if (length != 5) return exceptionReply(frame, kIllegalDataValue);
    const int code = frame[3];
    const int objectId = frame[4];
    int last = 0;
    switch (code) {
        case 1: last = 2; break;      // basic stream
        case 2: last = 127; break;    // regular stream
        case 3: last = 255; break;    // extended stream
        // With first and last equal, the loop that gathers the objects is held to this one
        // identifier.
        case 4: last = objectId; break;  // individual access
        default: return exceptionReply(frame, kIllegalDataValue);
    }
    const int replyLength = processDeviceIdentification(objectId, last, frame);
    // No object fitted or existed in the range, so the header alone is not sent.
    if (replyLength == kEmptyIdentificationReply) return exceptionReply(frame, kIllegalDataAddress);
    return replyLength;
}

int MbusSlaveServer::processDeviceIdentification(int firstObjectId, int lastObjectId, std::uint8_t frame[]) {
    MbusDataTableInterface* table = dataTables[frame[0]];
    std::uint8_t conformity = 0x81;
    for (int id = 0; id < 256; ++id) {
        // A null buffer of size 0 asks only whether the object exists. The conformity byte follows
        // from the highest group found: 0x81 for identifiers below 3, 0x82 from 3, 0x83 from 128.
        if (table->readDeviceIdentificationObject(id, nullptr, 0) <= 0) continue;
        if (id >= 128) {
            conformity = 0x83;
            break;
        }
        if (id >= 3) conformity = 0x82;
    }
    // Overwrites the requested object identifier, which the caller has already passed in as
    // firstObjectId; frame[2] and frame[3] remain from the request as part of the reply.
    frame[4] = conformity;
    frame[5] = 0;  // more follows
    frame[6] = 0;  // next object id
    frame[7] = 0;  // number of objects
    int replyLength = kEmptyIdentificationReply;
    // Happens, for instance, when the basic stream, which ends at 2, is asked to start at 3.
    if (firstObjectId > lastObjectId) return replyLength;
    for (int id = firstObjectId; id <= lastObjectId;) {
        int objectLength = access(table, [&] {
            return table->readDeviceIdentificationObject(id, reinterpret_cast<char*>(objectBuffer), kObjectCapacity);
        });
        if (objectLength <= 0) {
            // The first missing identifier ends its group: if 5 is missing, 6 to 127 are skipped
            // and the search goes on at 128, which is past the end for the basic and regular
            // streams. A gap from 127 upwards ends the list.
            if (id >= 127) break;
            id = 128;  // the first identifier after the regular range
            continue;
        }
        // A table may report an object longer than the room it was given; never copy past it.
        objectLength = std::min(objectLength, kObjectCapacity);
        // Each object costs two bytes for identifier and length. Behind the 8-byte header, a first
        // object of 243 bytes fills the 253 exactly.
        if (replyLength + 2 + objectLength > kDeviceIdentificationBudget) {
            frame[5] = 0xFF;
            // The master continues with a new request starting at this identifier, the first one
            // left out.
            frame[6] = static_cast<std::uint8_t>(id);
            break;
        }
        frame[replyLength] = static_cast<std::uint8_t>(id);
        frame[replyLength + 1] = static_cast<std::uint8_t>(objectLength);
        std::memcpy(frame + replyLength + 2, objectBuffer, static_cast<std::size_t>(objectLength));
        frame[7] = static_cast<std::uint8_t>(frame[7] + 1);
        replyLength += objectLength + 2;
        ++id;
    }
    return replyLength;
}
