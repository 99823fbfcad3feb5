#pragma once

#include <cstdint>

// Collects one Modbus ASCII frame character by character, decodes it, and encodes replies.
//
// A frame is ":" followed by capital hexadecimal digits and CR LF; the last digit pair is the LRC.
// The text buffer is shared by reception and transmission.
class MbusAsciiFrameDecoder {
public:
    static constexpr int kMaxText = 513;   // hexadecimal digits of one frame
    static constexpr int kMaxFrame = 255;  // decoded bytes, LRC excluded
    // Digits of address, function code and LRC: anything shorter carries no request and would
    // leave the PDU to stale buffer bytes.
    static constexpr int kMinText = 6;

    enum class Event {
        ignored,           // outside a frame, or a CR inside one
        started,           // ":" outside a frame
        restarted,         // ":" inside a frame: the frame so far is incomplete
        stored,            // a digit was stored
        frameEnd,          // LF: the frame is ready for decode()
        invalidCharacter,  // anything else inside a frame, lowercase digits included
        overrun,           // more than kMaxText digits
    };
    enum class Verdict { valid, tooShort, badChecksum };

    // Feeds one character. After frameEnd, invalidCharacter and overrun the decoder waits for the
    // next ":" again.
    Event add(char c);
    bool inFrame() const { return inFrame_; }
    // Back to waiting for ":".
    void reset() { inFrame_ = false; }

    // Decodes the stored digits of the frame just ended into frame (room for kMaxFrame bytes).
    Verdict decode(std::uint8_t* frame, int& length) const;

    // Writes ":", the reply bytes and their LRC as capital digits, then CR LF, into the text
    // buffer; returns the number of characters, 2 * length + 5. length is at most kMaxFrame (the
    // echo of the longest request).
    int encode(const std::uint8_t* frame, int length);
    const char* text() const { return text_; }

private:
    char text_[1 + 2 * kMaxFrame + 2 + 2] = {};  // the longest reply; received digits fit too
    int count_ = 0;
    bool inFrame_ = false;
};
