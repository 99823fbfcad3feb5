#pragma once

#include <cstdint>

#include "modbus/engine/MbusAsciiFrameDecoder.h"
#include "modbus/engine/MbusSerialServerBase.h"

// Modbus ASCII slave on a serial port: frames written as hexadecimal text between ":" and CR LF,
// protected by an LRC.
class MbusAsciiSlaveProtocol : public MbusSerialServerBase {
public:
    static constexpr int kProtocol = 1;

    MbusAsciiSlaveProtocol();

    // Every character is awaited at most masterTimeout; 0 also after a bad frame; 2 not open;
    // 65 the port failed while reading.
    int serveOnce() override;

protected:
    int sendFrame(int length) override;

private:
    std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame] = {};  // decoded binary
    MbusAsciiFrameDecoder decoder;                              // holds the text
};
