#pragma once

#include <cstdint>

#include "modbus/engine/MbusRtuFrameDecoder.h"
#include "modbus/engine/MbusSerialServerBase.h"

// Modbus RTU slave on a serial port: binary frames ended by silence and protected by CRC-16.
class MbusRtuSlaveProtocol : public MbusSerialServerBase {
public:
    static constexpr int kProtocol = 0;
    static constexpr int kMinCharTimeoutUs = 2000;

    // extraFrameDelay (µs) lengthens the silence that ends a frame.
    explicit MbusRtuSlaveProtocol(int extraFrameDelayUs = 0);

    // RTU takes 8 data bits only (else 1); the silence that ends a frame follows from the rate.
    using MbusSerialServerBase::open;
    int open(const char* portName, int baudRate, int dataBits, int stopBits, int parity) override;
    // 0 also after a bad frame; 2 not open; 65 the port failed while reading.
    int serveOnce() override;

    // Four characters of 11 bits at the rate, in µs, at least kMinCharTimeoutUs.
    static int charTimeoutFor(int baudRate);
    int getCharTimeout() const { return charTimeout; }

protected:
    int sendFrame(int length) override;

private:
    // Reads until the line has been silent for charTimeout, at most until deadline: 0 silent,
    // 133 the line did not fall silent, 65 the port failed.
    int waitForSilence(Clock::time_point deadline);

    std::int32_t charTimeout = kMinCharTimeoutUs;  // µs
    std::int32_t extraFrameDelay = 0;              // µs
    MbusRtuFrameDecoder decoder;                   // holds the frame
    // A pass ended inside a chattering line: the next one first waits for silence, so that it
    // does not take the middle of a frame for its start.
    bool resynchronize = false;
};
