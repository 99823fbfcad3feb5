#pragma once

#include <cstdint>

#include "platform/SerialDevice.h"

// The serial device of one serial engine: opened by name, with the channel's line settings,
// one-byte reads and whole-frame writes bounded by time-outs.
class MbusSerialPort {
public:
    // Port results; internal to the serial transport.
    static constexpr int kSuccess = 0;
    static constexpr int kUnsupportedSettings = 4353;  // not supported, or refused by the port
    static constexpr int kSystemCallFailed = 4354;     // also a hang-up or I/O error of the device
    static constexpr int kNoSuchPort = 4355;           // missing, or the name is empty
    static constexpr int kPortInUse = 4356;            // open elsewhere
    static constexpr int kNotOpen = 4357;
    static constexpr int kTimeout = 4358;  // a read got no byte, a write wrote fewer bytes than asked
    static constexpr int kPermissionDenied = 4359;  // the process may not open the device

    // The port's time-out record, rewritten before every read and write.
    struct Timeouts {
        std::uint32_t readInterval = 0;
        std::uint32_t readTotalMultiplier = 0;
        std::uint32_t readTotalConstant = 0;  // ms
        std::uint32_t writeTotalMultiplier = 0;
        std::uint32_t writeTotalConstant = 0;  // ms
    };

    MbusSerialPort() = default;
    MbusSerialPort(const MbusSerialPort&) = delete;
    MbusSerialPort& operator=(const MbusSerialPort&) = delete;

    // Opens the named port (a device path, or "COMn") at 9600 baud, 8 data bits, no parity, one
    // stop bit, raw, DTR on, RTS low, no flow control. A port that is open is closed first.
    int open(const char* name);
    // parity 0 none, 1 odd, 2 even (both with parity checking); dataBits 7 or 8; stopBits 1 or 2.
    int configure(int baudRate, int dataBits, int stopBits, int parity);
    // One byte within timeoutUs microseconds, rounded up to whole milliseconds. A signalled wake
    // event ends the wait as a time-out; with one, a negative timeoutUs waits without limit.
    int read(std::uint8_t& byte, std::int64_t timeoutUs, const Platform::WakeEvent* wake = nullptr);
    int write(const std::uint8_t* bytes, int count, std::uint32_t timeoutMs);
    // Waits until the written bytes have left the port.
    int flush();
    // Discards pending input and output.
    void purge();
    void setRts(bool raised);
    // Discards pending input and output, writes the settings found at open back, closes.
    void close();
    bool isOpen() const { return device.isOpen(); }
    // The rate last applied; 0 before the first configuration.
    int getBaudRate() const { return baudRate; }

private:
    static int resultOf(Platform::SerialResult r);

    std::int32_t baudRate = 0;
    Platform::SerialDevice device;  // the handle and the settings saved at open
    Timeouts timeouts;
};
