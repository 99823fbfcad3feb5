#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Entry.h"
#include "modbus/engine/MbusDataTableInterface.h"
#include "platform/WakeEvent.h"

// Results of the engine's operations. The channel thread keys its retry policy on them: 1, 2, 4
// and 5 can never heal, 128 to 171 describe a bad frame or a Modbus exception.
namespace MbusResult {
inline constexpr int kSuccess = 0;
inline constexpr int kIllegalArgument = 1;
inline constexpr int kIllegalState = 2;
inline constexpr int kNoDataTable = 4;
inline constexpr int kIllegalSlaveAddress = 5;  // a data table at the serial broadcast address 0
inline constexpr int kIoErrorClass = 64;
inline constexpr int kIoError = 65;
inline constexpr int kOpenError = 66;
inline constexpr int kPortAlreadyOpen = 67;
inline constexpr int kTcpConnectionError = 68;
inline constexpr int kConnectionClosed = 69;
inline constexpr int kSocketLibraryError = 70;
inline constexpr int kPortAlreadyBound = 71;
inline constexpr int kListenFailed = 72;
inline constexpr int kDescriptorsExceeded = 73;  // also: waiting on the sockets failed
inline constexpr int kNoPermission = 74;
inline constexpr int kPortNotAvailable = 75;
inline constexpr int kProtocolErrorClass = 128;
inline constexpr int kChecksumError = 129;
inline constexpr int kInvalidFrame = 130;
inline constexpr int kInvalidReply = 131;
inline constexpr int kReplyTimeout = 132;
inline constexpr int kSendTimeout = 133;
inline constexpr int kInvalidMbapId = 134;
inline constexpr int kSerialLineError = 135;
inline constexpr int kExceptionResponse = 160;
inline constexpr int kIllegalFunctionResponse = 161;
inline constexpr int kIllegalDataAddressResponse = 162;
inline constexpr int kIllegalDataValueResponse = 163;
inline constexpr int kSlaveDeviceFailureResponse = 164;
inline constexpr int kGatewayPathUnavailableResponse = 170;
inline constexpr int kGatewayTargetFailedResponse = 171;
}  // namespace MbusResult

// Transport-independent core of the Modbus slave engine: the data tables by slave address, the
// master time-out watch, the counters and the PDU processor shared by RTU, ASCII and TCP.
//
// Used by one thread at a time, the one that calls serveOnce; it has no lock of its own.
class MbusSlaveServer {
public:
    using TransactionContext = MbusTransactionContext;
    // Takes ownership of one log entry. Only the TCP transport calls it.
    using LogHook = void (*)(CommunicationsLog::EntryPtr entry);

    struct ContactTime {
        std::uint32_t tick = 0;     // tick count (ms) of the last registration or service
        std::uint32_t timeout = 0;  // master time-out in force then
    };

    static constexpr int kAddressCount = 256;
    // A frame passed to processPdu must have room for this many bytes: the longest reply.
    static constexpr int kMinFrameCapacity = 254;

    // Modbus exception codes the PDU processor answers with.
    static constexpr std::uint8_t kIllegalFunction = 1;
    static constexpr std::uint8_t kIllegalDataAddress = 2;
    static constexpr std::uint8_t kIllegalDataValue = 3;
    static constexpr std::uint8_t kServerDeviceFailure = 4;

    explicit MbusSlaveServer(int protocol);
    MbusSlaveServer(const MbusSlaveServer&) = delete;
    MbusSlaveServer& operator=(const MbusSlaveServer&) = delete;
    virtual ~MbusSlaveServer() = default;

    // One receive-and-answer pass: 0 also when the pass saw a bad frame, else an MbusResult.
    // Every implementation starts with checkMasterTimeouts.
    virtual int serveOnce() = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;

    // slaveAddress 0..255 or -1 for all 256 addresses; null removes a table. 1 for any other
    // address, else 0. The table is not owned and must outlive its registration.
    int registerDataTable(int slaveAddress, MbusDataTableInterface* table);

    // 2 when not open; otherwise tells every table silent for a master time-out (addresses 0..254)
    // and returns 0.
    int checkMasterTimeouts();

    // Serves one request in place. frame holds the slave address, the function code and the data
    // (no checksum, no MBAP header), length counts those bytes; frame must have room for
    // kMinFrameCapacity bytes. The reply overwrites the request (the address byte stays); returns
    // its length, or 0 when nothing is to be sent (a frame too short to carry a request, a dropped
    // exception reply, or no table at frame[0]).
    int processPdu(std::uint8_t frame[], int length);

    // FC 43 / MEI 14 worker: builds the reply from byte 4 on and returns its length; 8 means that
    // no object was listed.
    int processDeviceIdentification(int firstObjectId, int lastObjectId, std::uint8_t frame[]);

    // An event that ends every wait for masters once signalled, the pass returning 0, so that the
    // owner can look at its tasks; the thread that calls serveOnce attaches to it. With one set, a
    // pass waits only as long as the engine's own deadlines need (incomplete requests, idle
    // connections, frame timing, the master time-out watch of tables that ask for it). Without
    // one, every wait is bounded by the master time-out (or 1 s), so that a caller that polls flags
    // of its own between passes still gets its turn.
    void setWakeEvent(const Platform::WakeEvent* event) { wake = event; }
    const Platform::WakeEvent* getWakeEvent() const { return wake; }

    int getMasterTimeout() const { return masterTimeout; }
    void setMasterTimeout(int milliseconds) { masterTimeout = milliseconds; }
    int getReceivedCount() const { return receivedCount; }
    void resetReceivedCount() { receivedCount = 0; }
    int getAnsweredCount() const { return answeredCount; }
    void resetAnsweredCount() { answeredCount = 0; }
    int getDropExceptionReplies() const { return dropExceptionReplies; }
    void setDropExceptionReplies(int flag) { dropExceptionReplies = flag; }
    LogHook getLogHook() const { return logHook; }
    void setLogHook(LogHook hook) { logHook = hook; }
    std::uint32_t getLastContactTick() const { return lastContactTick; }
    std::uint32_t getLastContactTimeout() const { return lastContactTimeout; }
    const TransactionContext& getTransactionContext() const { return transactionContext; }
    MbusDataTableInterface* getDataTable(int slaveAddress) const;

protected:
    // How long a wait with nothing in progress may last: `bound` without a wake event; with one,
    // until the master time-out watch next has a table to tell, -1 (no limit) when it has none.
    int idleWaitMs(int bound) const;
    // Milliseconds until the watch next has a table to tell; -1 when no table watches.
    int msUntilMasterTimeout() const;

    // lastContact = (now, 0); transports call it when they close.
    void resetLastContact();
    // A request for slaveAddress was served: its contact time and lastContact = (now, timeout).
    void recordContact(int slaveAddress);

    std::int32_t receivedCount = 0;
    std::int32_t answeredCount = 0;
    std::int32_t masterTimeout = 1000;  // ms; 0 switches the watch off
    MbusDataTableInterface* dataTables[kAddressCount] = {};
    TransactionContext transactionContext;
    std::uint32_t lastContactTick = 0;
    std::uint32_t lastContactTimeout = 0;
    ContactTime contactTimes[kAddressCount];
    // The addresses below 255 that hold a table, listed when tables are registered: the timeout
    // checks of every pass walk these rather than every address, and ask each table once whether
    // it watches (a TCP device alone holds all 255 and watches none).
    std::vector<std::uint8_t> tableAddresses;
    std::uint8_t registerBuffer[250] = {};  // 125 registers
    std::uint8_t bitBuffer[256] = {};       // 2000 packed bits
    int dropExceptionReplies = 0;
    LogHook logHook = nullptr;
    const Platform::WakeEvent* wake = nullptr;

private:
    template <typename Operation>
    auto access(MbusDataTableInterface* table, Operation operation);
    int serveFunction(std::uint8_t frame[], int length);
    int readBits(std::uint8_t frame[], int length);
    int readRegisters(std::uint8_t frame[], int length);
    int writeSingleCoil(std::uint8_t frame[], int length);
    int writeSingleRegister(std::uint8_t frame[], int length);
    int writeMultipleCoils(std::uint8_t frame[], int length);
    int writeMultipleRegisters(std::uint8_t frame[], int length);
    int reportServerId(std::uint8_t frame[], int length);
    int readFileRecord(std::uint8_t frame[], int length);
    int writeFileRecord(std::uint8_t frame[], int length);
    int maskWriteRegister(std::uint8_t frame[], int length);
    int readWriteRegisters(std::uint8_t frame[], int length);
    int encapsulatedInterface(std::uint8_t frame[], int length);

    std::uint8_t objectBuffer[245] = {};  // one device identification object
};
