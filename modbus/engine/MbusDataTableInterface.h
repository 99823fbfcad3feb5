#pragma once

#include <cstdint>

// Who is asking: the record an engine points a data table's `context` at before every access.
struct MbusTransactionContext {
    std::int32_t protocol = 0;            // 0 RTU, 1 ASCII, 2 TCP
    std::int32_t slaveAddress = 0;        // slave address (serial) or unit identifier (TCP)
    const char* peerAddress = nullptr;    // serial: the port name; TCP: the master's IPv4 address
    std::uint16_t transactionId = 0;      // MBAP transaction identifier; 0 on serial lines
};

// The Modbus engine's view of whatever answers for one slave address.
//
// Every operation answers 1 for success and 0 for failure; the engine turns a failure into a
// Modbus exception reply. The base answers 0 to everything, so a table overrides what it serves.
// Value formats are those of the wire:
//  - startRef is the request's data address plus one (address 0 passes 1, 65535 passes 65536);
//  - registers are two bytes each, more significant byte first;
//  - coils and discrete inputs are packed eight per byte, the first bit in the least significant
//    bit of the first byte; FC 5 passes one byte holding 1 (ON) or 0 (OFF);
//  - count is the quantity of registers or bits, recordLength counts registers.
// An exception thrown by an operation is not caught by the engine: it leaves serveOnce.
class MbusDataTableInterface {
public:
    MbusDataTableInterface() = default;
    virtual ~MbusDataTableInterface() = default;

    virtual int readHoldingRegisters(int startRef, std::uint8_t values[], int count);
    virtual int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count);
    virtual int reservedSlot3(int, int, int);
    virtual int reservedSlot4(int, int, int);
    virtual int readInputRegisters(int startRef, std::uint8_t values[], int count);
    virtual int readCoils(int startRef, std::uint8_t bits[], int count);
    virtual int writeCoils(int startRef, const std::uint8_t bits[], int count);
    virtual int readDiscreteInputs(int startRef, std::uint8_t bits[], int count);
    virtual int readFileRecord(int referenceType, int fileNumber, int recordNumber,
                               std::uint8_t values[], int recordLength);
    virtual int writeFileRecord(int referenceType, int fileNumber, int recordNumber,
                                const std::uint8_t values[], int recordLength);
    virtual std::uint8_t readExceptionStatus();
    // Writes at most maxLength identification bytes (no terminator) and returns their number.
    virtual int reportServerId(char buffer[], int maxLength);
    // Non-zero while the device is running.
    virtual int getRunIndicator();
    // Length of object objectId, 0 when it does not exist; copies at most maxLength bytes into
    // buffer unless buffer is null (the engine probes lengths that way).
    virtual int readDeviceIdentificationObject(int objectId, char buffer[], int maxLength);
    // The slave address was not served for a whole master time-out.
    virtual void onMasterTimeout();
    // Bracket every data access; a table reached by other threads locks here or per operation.
    virtual void beginAccess();
    virtual void endAccess();
    virtual int reservedSlot18(int, int);
    virtual int reservedSlot19();
    virtual int reservedSlot20(int, int, int);
    // False for a table that does nothing on a master time-out: an engine that waits for events
    // then needs no wake-up to tell it of one.
    virtual bool watchesMasterTimeout() const;

    // Written by the engine immediately before every access; valid during the access only.
    MbusTransactionContext* context = nullptr;
};
