// Feeds text through the ASCII frame decoder and serves every frame it accepts, the way a
// serving pass does, with the port closed so that replies fail harmlessly. Every decoded frame
// must also survive the reply encoder unchanged.
//
// Input: one byte naming the served slave address (0 leaves only broadcasts and foreign
// frames), then the characters of the line. Two byte values that no line carries make valid
// frames common, as the RTU target's CRC byte does:
// - 255 ends the frame begun so far: its LRC as two digits (after a '0' that completes an odd
//   last digit), then CR LF;
// - 254, a length n and n bytes send those bytes as one whole frame: ':', their digits, their
//   LRC, CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modbus/engine/MbusAsciiFrameDecoder.h"
#include "modbus/engine/MbusAsciiSlaveProtocol.h"
#include "modbus/engine/MbusChecksum.h"
#include "tests/fuzz/serial/FuzzSerialSupport.h"

namespace {

constexpr std::uint8_t kEndWithLrc = 255;
constexpr std::uint8_t kWholeFrame = 254;
const char kDigits[] = "0123456789ABCDEF";

class ServingAscii : public MbusAsciiSlaveProtocol {
public:
    using MbusSerialServerBase::serveFrame;
};

int digitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// The line as the decoder sees it, with the digits of the frame in progress kept on the side so
// that their LRC can be appended.
class Line {
public:
    explicit Line(ServingAscii& engine) : engine_(engine) {}

    void feed(char c) {
        const MbusAsciiFrameDecoder::Event event = decoder_.add(c);
        switch (event) {
            case MbusAsciiFrameDecoder::Event::started:
            case MbusAsciiFrameDecoder::Event::restarted: digits_ = 0; return;
            case MbusAsciiFrameDecoder::Event::stored:
                if (digits_ < sizeof digit_) digit_[digits_++] = c;
                return;
            case MbusAsciiFrameDecoder::Event::frameEnd: digits_ = 0; serve(); return;
            case MbusAsciiFrameDecoder::Event::ignored: return;
            default: digits_ = 0; return;
        }
    }

    void endWithLrc() {
        if (!decoder_.inFrame()) return;
        if (digits_ % 2 != 0) feed('0');
        std::uint8_t bytes[sizeof digit_ / 2];
        const int count = static_cast<int>(digits_ / 2);
        for (int i = 0; i < count; ++i) {
            bytes[i] = static_cast<std::uint8_t>(digitValue(digit_[2 * i]) << 4 | digitValue(digit_[2 * i + 1]));
        }
        putByte(MbusChecksum::lrc(bytes, count));
        feed('\r');
        feed('\n');
    }

    void wholeFrame(const std::uint8_t* bytes, int count) {
        feed(':');
        for (int i = 0; i < count; ++i) putByte(bytes[i]);
        endWithLrc();
    }

private:
    void putByte(std::uint8_t b) {
        feed(kDigits[b >> 4]);
        feed(kDigits[b & 0x0F]);
    }

    void serve() {
        std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame];
        std::uint8_t again[MbusAsciiFrameDecoder::kMaxFrame];
        int length = 0;
        if (decoder_.decode(frame, length) != MbusAsciiFrameDecoder::Verdict::valid) return;
        if (length < 2) std::abort();  // a valid frame carries a function code

        MbusAsciiFrameDecoder echo;
        const int count = echo.encode(frame, length);
        MbusAsciiFrameDecoder back;
        MbusAsciiFrameDecoder::Event last = MbusAsciiFrameDecoder::Event::ignored;
        for (int k = 0; k < count; ++k) last = back.add(echo.text()[k]);
        int againLength = 0;
        if (last != MbusAsciiFrameDecoder::Event::frameEnd ||
            back.decode(again, againLength) != MbusAsciiFrameDecoder::Verdict::valid ||
            againLength != length || std::memcmp(again, frame, static_cast<std::size_t>(length)) != 0) {
            std::abort();
        }
        engine_.serveFrame(frame, length);
    }

    ServingAscii& engine_;
    MbusAsciiFrameDecoder decoder_;
    char digit_[MbusAsciiFrameDecoder::kMaxText + 1] = {};
    std::size_t digits_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static AcceptingTable table;
    ServingAscii engine;
    if (data[0] != 0) engine.registerDataTable(data[0], &table);
    Line line(engine);
    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t c = data[i++];
        if (c == kEndWithLrc) {
            line.endWithLrc();
        } else if (c == kWholeFrame) {
            const std::size_t n = i < size ? data[i++] : 0;
            const std::size_t count = n < size - i ? n : size - i;
            line.wholeFrame(data + i, static_cast<int>(count));
            i += count;
        } else {
            line.feed(static_cast<char>(c));
        }
    }
    return 0;
}
