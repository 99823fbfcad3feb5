// Fuzzes the PDU processor: any frame of up to 254 bytes, with and without dropped exceptions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modbus/engine/MbusSlaveServer.h"
#include "tests/fuzz/FuzzDataTable.h"

namespace {

class PduEngine : public MbusSlaveServer {
public:
    PduEngine() : MbusSlaveServer(2) {}
    int serveOnce() override { return 0; }
    void close() override {}
    bool isOpen() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static PduEngine engine;
    static FuzzDataTable table;
    table.configure(data[0]);
    engine.registerDataTable(-1, &table);
    engine.setDropExceptionReplies(data[1] & 1);
    const std::size_t length = std::min<std::size_t>(size - 2, MbusSlaveServer::kMinFrameCapacity);
    // Exactly the capacity the engine is promised, on the heap, so that a byte past it is caught.
    std::vector<std::uint8_t> frame(MbusSlaveServer::kMinFrameCapacity);
    std::memcpy(frame.data(), data + 2, length);
    const int reply = engine.processPdu(frame.data(), static_cast<int>(length));
    if (reply < 0 || reply > MbusSlaveServer::kMinFrameCapacity) __builtin_trap();
    if (reply > 0 && frame[0] != data[2]) __builtin_trap();  // the address byte stays
    return 0;
}
