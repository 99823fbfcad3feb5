#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "modbus/engine/MbusSerialPort.h"
#include "modbus/engine/MbusSlaveServer.h"

// Base of the serial engines: opens the port with the channel's line settings, serves checked
// frames (including broadcasts) and sends replies with the RTS handling.
class MbusSerialServerBase : public MbusSlaveServer {
public:
    static constexpr std::uint32_t kMaxRtsDelay = 100000;  // ms
    // Longest a single wait lasts when masterTimeout is 0, so that a stop task is still seen.
    static constexpr int kDefaultWaitMs = 1000;

    // Frames dropped without a reply, by cause. Nothing in the system reads them.
    struct ErrorCounts {
        std::int32_t incompleteFrames = 0;
        std::int32_t overruns = 0;
        std::int32_t checksumErrors = 0;
        std::int32_t lineErrors = 0;
        std::int32_t invalidCharacters = 0;
        std::int32_t ioErrors = 0;
    };

    explicit MbusSerialServerBase(int protocol);
    ~MbusSerialServerBase() override;

    void close() override;
    bool isOpen() override;
    // The name is converted to narrow (UTF-8) text and opened as the narrow form does.
    virtual int open(const wchar_t* portName, int baudRate, int dataBits, int stopBits, int parity);
    // 0; 1 illegal argument (data bits other than 7 or 8, settings refused by the port); 2 already
    // open; 4 no data table; 5 a data table at the broadcast address 0; 66 the port could not be
    // opened (also: no usable baud rate, or the port failed while being configured); 67 the port is
    // in use; 74 no permission to open the port.
    virtual int open(const char* portName, int baudRate, int dataBits, int stopBits, int parity);
    // More than kMaxRtsDelay: 1; while open: 2. A non-zero delay raises RTS only while a reply is
    // sent and lowers it that long after the reply has left the port.
    virtual int setRtsDelay(std::uint32_t milliseconds);

    const ErrorCounts& getErrorCounts() const { return errors; }
    const MbusSerialPort& getPort() const { return port; }

    // UTF-8 text of a wide name; empty when it holds no valid character code.
    static std::string narrowName(const wchar_t* name);

protected:
    // Serves one checked frame of length bytes (address, function code, data) held in frame,
    // whose buffer has room for kMinFrameCapacity bytes and is the one sendFrame sends from.
    void serveFrame(std::uint8_t frame[], int length);
    // Sends the reply of length bytes found at the start of the frame buffer: 0, 133 send
    // time-out, 65 I/O error.
    virtual int sendFrame(int length) = 0;
    // Raises RTS when needed, writes, waits until the bytes have left, lowers RTS when needed.
    int transmit(const std::uint8_t* bytes, int count);

    // The bound of one wait: masterTimeout, or kDefaultWaitMs when the watch is off.
    int waitMs() const { return masterTimeout > 0 ? masterTimeout : kDefaultWaitMs; }
    // Waits for the first byte of a frame: until the wake event or the master time-out watch
    // ends the wait, or the bound of one wait without a wake event.
    int readFirstByte(std::uint8_t& byte);
    // Microseconds that count characters of 11 bits take at the port's rate.
    std::int64_t charactersTimeUs(int count) const;

    using Clock = std::chrono::steady_clock;
    static bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

    MbusSerialPort port;
    int rtsControl = 0;
    std::uint32_t rtsDelay = 0;
    ErrorCounts errors;

private:
    std::string portName;  // what transactionContext.peerAddress points at
    // Each address of a broadcast is served from a fresh copy of the request, since processPdu
    // writes its reply over the frame it is given.
    std::uint8_t broadcastFrame[kMinFrameCapacity + 2] = {};
};
