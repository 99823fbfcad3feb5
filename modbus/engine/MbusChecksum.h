#pragma once

#include <cstdint>

// The check values of the Modbus serial line: CRC-16 for RTU frames, LRC for ASCII frames.
class MbusChecksum {
public:
    // CRC-16 with the reflected polynomial 0xA001 and initial value 0xFFFF. The frame carries it
    // low byte first: the request 01 03 00 00 00 0A has the CRC 0xCDC5 and ends C5 CD.
    static std::uint16_t crc16(const std::uint8_t* bytes, int count);
    // Two's complement of the 8-bit sum of the bytes.
    static std::uint8_t lrc(const std::uint8_t* bytes, int count);
};
