// Feeds text through the ASCII frame decoder and serves every frame it accepts, the way a
// serving pass does, with the port closed so that replies fail harmlessly. Every decoded frame
// must also survive the reply encoder unchanged.
//
// Input: one byte naming the served slave address (0 leaves only broadcasts and foreign
// frames), then the characters of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modbus/engine/MbusAsciiFrameDecoder.h"
#include "modbus/engine/MbusAsciiSlaveProtocol.h"
#include "tests/fuzz/serial/FuzzSerialSupport.h"

namespace {

class ServingAscii : public MbusAsciiSlaveProtocol {
public:
    using MbusSerialServerBase::serveFrame;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static AcceptingTable table;
    ServingAscii engine;
    if (data[0] != 0) engine.registerDataTable(data[0], &table);
    MbusAsciiFrameDecoder decoder;
    MbusAsciiFrameDecoder echo;
    std::uint8_t frame[MbusAsciiFrameDecoder::kMaxFrame];
    std::uint8_t again[MbusAsciiFrameDecoder::kMaxFrame];
    for (std::size_t i = 1; i < size; ++i) {
        if (decoder.add(static_cast<char>(data[i])) != MbusAsciiFrameDecoder::Event::frameEnd) continue;
        int length = 0;
        if (decoder.decode(frame, length) != MbusAsciiFrameDecoder::Verdict::valid) continue;
        if (length < 2) std::abort();  // a valid frame carries a function code

        int count = echo.encode(frame, length);
        MbusAsciiFrameDecoder back;
        MbusAsciiFrameDecoder::Event last = MbusAsciiFrameDecoder::Event::ignored;
        for (int k = 0; k < count; ++k) last = back.add(echo.text()[k]);
        int againLength = 0;
        if (last != MbusAsciiFrameDecoder::Event::frameEnd ||
            back.decode(again, againLength) != MbusAsciiFrameDecoder::Verdict::valid ||
            againLength != length || std::memcmp(again, frame, static_cast<std::size_t>(length)) != 0) {
            std::abort();
        }
        engine.serveFrame(frame, length);
    }
    return 0;
}
