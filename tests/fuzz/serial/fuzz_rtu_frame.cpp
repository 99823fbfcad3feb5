// Feeds byte streams through the RTU frame decoder and serves every frame it accepts, the way
// a serving pass does, with the port closed so that replies fail harmlessly.
//
// Input: one byte naming the served slave addresses (its value and value + 1; 0 leaves only
// broadcasts and foreign frames), then frames, each a length byte and that many bytes. A length
// byte of 255 also appends the frame's CRC, so that valid frames are common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "modbus/engine/MbusChecksum.h"
#include "modbus/engine/MbusRtuFrameDecoder.h"
#include "modbus/engine/MbusRtuSlaveProtocol.h"
#include "tests/fuzz/serial/FuzzSerialSupport.h"

namespace {

class ServingRtu : public MbusRtuSlaveProtocol {
public:
    using MbusSerialServerBase::serveFrame;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static AcceptingTable tables[2];
    ServingRtu engine;
    const int first = data[0];
    if (first != 0) {
        engine.registerDataTable(first, &tables[0]);
        if (first < 255) engine.registerDataTable(first + 1, &tables[1]);
    }
    MbusRtuFrameDecoder decoder;
    std::size_t i = 1;
    while (i < size) {
        std::size_t n = data[i++];
        const bool addCrc = n == 255;
        if (addCrc) n = i < size ? data[i++] : 0;
        if (n == 0 || i + n > size) break;
        std::uint8_t bytes[260];
        std::size_t count = 0;
        for (std::size_t k = 0; k < n; ++k) bytes[count++] = data[i + k];
        i += n;
        if (addCrc && count + 2 <= sizeof bytes) {
            std::uint16_t crc = MbusChecksum::crc16(bytes, static_cast<int>(count));
            bytes[count++] = static_cast<std::uint8_t>(crc & 0xFF);
            bytes[count++] = static_cast<std::uint8_t>(crc >> 8);
        }
        decoder.start(bytes[0]);
        for (std::size_t k = 1; k < count; ++k) {
            if (decoder.add(bytes[k], engine.getDataTable(decoder.frame()[0]) != nullptr)) break;
        }
        if (decoder.finish() == MbusRtuFrameDecoder::Verdict::valid) {
            if (decoder.pduLength() < 2) std::abort();  // a valid frame carries a function code
            engine.serveFrame(decoder.frame(), decoder.pduLength());
        }
    }
    return 0;
}
