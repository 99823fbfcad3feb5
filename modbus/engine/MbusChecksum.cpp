#include "modbus/engine/MbusChecksum.h"

#include <array>

namespace {

// The usual pair of tables: the high and the low byte of the CRC of each index, so that the
// CRC moves a whole byte per step.
struct CrcTables {
    std::array<std::uint8_t, 256> high{};
    std::array<std::uint8_t, 256> low{};

    constexpr CrcTables() {
        for (int i = 0; i < 256; ++i) {
            std::uint16_t crc = static_cast<std::uint16_t>(i);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                : static_cast<std::uint16_t>(crc >> 1);
            }
            high[i] = static_cast<std::uint8_t>(crc >> 8);
            low[i] = static_cast<std::uint8_t>(crc & 0xFF);
        }
    }
};

constexpr CrcTables kCrcTables;

}  // namespace

std::uint16_t MbusChecksum::crc16(const std::uint8_t* bytes, int count) {
    std::uint8_t hi = 0xFF;
    std::uint8_t lo = 0xFF;
    for (int i = 0; i < count; ++i) {
        std::uint8_t index = lo ^ bytes[i];
        lo = static_cast<std::uint8_t>(hi ^ kCrcTables.low[index]);
        hi = kCrcTables.high[index];
    }
    return static_cast<std::uint16_t>((hi << 8) | lo);
}

std::uint8_t MbusChecksum::lrc(const std::uint8_t* bytes, int count) {
    std::uint8_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    return static_cast<std::uint8_t>(-sum);
}
