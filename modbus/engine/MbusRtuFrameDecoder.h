#pragma once

#include <cstdint>

// Collects one Modbus RTU frame byte by byte and judges it once the line has fallen silent.
//
// It knows nothing of time: the caller feeds every byte that arrives within the character
// time-out and calls finish() at the silence (or when add() reports the frame complete).
class MbusRtuFrameDecoder {
public:
    static constexpr int kCapacity = 256;  // also holds the longest reply with its CRC
    static constexpr int kMaxFrame = 255;  // a further byte overruns the frame
    static constexpr int kMinFrame = 4;    // address, function code, CRC

    enum class Verdict { valid, incomplete, overrun, badChecksum };

    // Starts a frame with its first byte.
    void start(std::uint8_t first);
    // Adds a byte. When addressServed (a data table answers the frame's address) and the function
    // code implies a length, answers true as soon as the frame has that length.
    bool add(std::uint8_t byte, bool addressServed);
    Verdict finish() const;

    // The length implied by the function code of the n bytes received, or 0 when the function code
    // implies none or the field that gives it has not arrived yet.
    static int expectedLength(const std::uint8_t* frame, int n);

    std::uint8_t* frame() { return frame_; }
    const std::uint8_t* frame() const { return frame_; }
    int length() const { return length_; }
    // The bytes before the CRC of a valid frame: address, function code and data.
    int pduLength() const { return length_ - 2; }
    bool overrun() const { return overrun_; }

private:
    std::uint8_t frame_[kCapacity] = {};
    int length_ = 0;
    bool overrun_ = false;
};
