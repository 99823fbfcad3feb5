#include "modbus/engine/MbusRtuFrameDecoder.h"

#include "modbus/engine/MbusChecksum.h"

void MbusRtuFrameDecoder::start(std::uint8_t first) {
    frame_[0] = first;
    length_ = 1;
    overrun_ = false;
}

bool MbusRtuFrameDecoder::add(std::uint8_t byte, bool addressServed) {
    if (length_ >= kMaxFrame) {
        overrun_ = true;  // the byte is dropped and the frame will be discarded
        return false;
    }
    frame_[length_++] = byte;
    return addressServed && length_ >= kMinFrame && expectedLength(frame_, length_) == length_;
}

int MbusRtuFrameDecoder::expectedLength(const std::uint8_t* frame, int n) {
    if (n < 2) {
        return 0;
    }
    switch (frame[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        return 8;
    case 7:
        return 4;
    case 15:
    case 16:
        // The byte count is known only once it has arrived: never judge by a stale buffer byte.
        return n > 6 ? frame[6] + 9 : 0;
    case 22:
        return 10;
    case 23:
        return n > 10 ? frame[10] + 13 : 0;
    default:
        return 0;
    }
}

MbusRtuFrameDecoder::Verdict MbusRtuFrameDecoder::finish() const {
    if (overrun_) {
        return Verdict::overrun;
    }
    if (length_ < kMinFrame) {
        return Verdict::incomplete;
    }
    std::uint16_t crc = MbusChecksum::crc16(frame_, length_ - 2);
    if (frame_[length_ - 2] != (crc & 0xFF) || frame_[length_ - 1] != (crc >> 8)) {
        return Verdict::badChecksum;
    }
    return Verdict::valid;
}
