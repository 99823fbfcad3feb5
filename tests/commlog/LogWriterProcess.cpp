// Writes frames into the communications log until it is killed, for the test that kills it.
//
// commlog_writer_process FOLDER steady|burst
//
// Sets the log up in FOLDER, then writes frames numbered 0, 1, 2, ... in their unitId: "steady"
// one about every 200 us, "burst" 3000 at once and then none. After initialising it writes -1 to
// standard output, and after each frame has been handed over its number, as raw 64-bit integers.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "commlog/CommunicationsLog.h"

namespace {

void tell(std::int64_t number) {
    if (::write(STDOUT_FILENO, &number, sizeof number) != sizeof number) {
        _exit(3);
    }
}

void writeFrame(std::int64_t number) {
    const std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
    CommunicationsLog::writeEntry(std::make_unique<CommunicationsLog::Entry>(
        "Request", "TCP/IP", "127.0.0.1", "127.0.0.1:1502", static_cast<std::int32_t>(number),
        static_cast<std::uint16_t>(number), 0, static_cast<std::uint32_t>(bytes.size()), 3,
        bytes.data(), ""));
    tell(number);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    std::filesystem::current_path(argv[1]);
    CommunicationsLog::initialize();
    tell(-1);
    const bool burst = std::strcmp(argv[2], "burst") == 0;
    std::int64_t number = 0;
    if (burst) {
        for (; number < 3000; ++number) {
            writeFrame(number);
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    for (;; ++number) {
        writeFrame(number);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
