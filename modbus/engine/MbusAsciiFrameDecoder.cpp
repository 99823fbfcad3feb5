/*
 * Turns the characters of a serial line into a binary request, and a binary reply back into text.
 * add() tracks whether a frame is open and gathers its digits, decode() reads them once the frame
 * has ended, and encode() overwrites the same buffer, so a request must be decoded before its
 * reply is encoded.
 */
#include "modbus/engine/MbusAsciiFrameDecoder.h"

#include "modbus/engine/MbusChecksum.h"

namespace {

// Valid only for 0-9 and A-F, which add() checks before storing a digit; 'C' gives 12.
int digitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

const char kDigits[] = "0123456789ABCDEF";

}  // namespace

MbusAsciiFrameDecoder::Event MbusAsciiFrameDecoder::add(char c) {
    if (c == ':') {
        Event e = inFrame_ ? Event::restarted : Event::started;
        inFrame_ = true;
        count_ = 0;
        return e;
    }
    if (!inFrame_) {
        return Event::ignored;
    }
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
        if (count_ >= kMaxText) {
            inFrame_ = false;
            return Event::overrun;
        }
        text_[count_++] = c;
        return Event::stored;
    }
    if (c == '\r') {
        return Event::ignored;
    }
    inFrame_ = false;
    return c == '\n' ? Event::frameEnd : Event::invalidCharacter;
}

MbusAsciiFrameDecoder::Verdict MbusAsciiFrameDecoder::decode(std::uint8_t* frame,
                                                            int& length) const {
    length = 0;
    if (count_ < kMinText) {
        return Verdict::tooShort;
    }
    int pairs = count_ / 2;  // an odd last digit is ignored
    // The last pair stays out of frame because it is the LRC: 14 digits make 7 pairs, so six bytes
    // are decoded and the LRC starts at digit 12.
    for (int i = 0; i < pairs - 1; ++i) {
        frame[i] = static_cast<std::uint8_t>(digitValue(text_[2 * i]) << 4 |
                                             digitValue(text_[2 * i + 1]));
    }
    int last = 2 * (pairs - 1);
    std::uint8_t lrc = static_cast<std::uint8_t>(digitValue(text_[last]) << 4 |
                                                 digitValue(text_[last + 1]));
    if (lrc != MbusChecksum::lrc(frame, pairs - 1)) {
        return Verdict::badChecksum;
    }
    length = pairs - 1;
    return Verdict::valid;
}

int MbusAsciiFrameDecoder::encode(const std::uint8_t* frame, int length) {
    int n = 0;
    text_[n++] = ':';
    auto put = [&](std::uint8_t b) {
        text_[n++] = kDigits[b >> 4];
        text_[n++] = kDigits[b & 0x0F];
    };
    for (int i = 0; i < length; ++i) {
        put(frame[i]);
    }
    put(MbusChecksum::lrc(frame, length));
    text_[n++] = '\r';
    text_[n++] = '\n';
    return n;
}
