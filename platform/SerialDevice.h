#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WakeEvent.h"

namespace Platform {

// Outcome of a serial-device call.
enum class SerialResult {
    ok,
    notFound,          // no such device, or the name is empty
    permissionDenied,  // the process may not open the device
    inUse,             // another process (or another open in this one) holds the device
    refused,           // the line settings are not supported by the device
    failed,            // a system call failed: I/O error, hang-up, not a terminal
    timeout,           // nothing read in time, or the write did not complete in time
    notOpen,
};

// Line settings: parity 0 none, 1 odd, 2 even.
struct SerialLineSettings {
    int baudRate = 9600;
    int dataBits = 8;
    int stopBits = 1;
    int parity = 0;
};

// Maps a configured port name to a device path: "COMn" (any letter case) becomes "/dev/ttyS(n-1)"
// so that projects written for other systems keep working; any other name is a path already.
std::string serialDevicePath(const std::string& name);

// A serial device (tty) opened exclusively in raw mode.
//
// Opening takes the device for this object alone: TIOCEXCL keeps other non-privileged processes
// out and a non-blocking flock makes a second open fail even for root. The settings found at open
// are written back at close. A hang-up or an I/O error of the device (an unplugged adapter, a pty
// whose other side closed) is reported as `failed`, never as a time-out, so a caller cannot spin on
// a dead device.
class SerialDevice {
public:
    SerialDevice() = default;
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    SerialResult open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // Discards pending input and output, restores the settings found at open, releases the device.
    void close();

    // Raw 8-bit-clean mode with the given framing, receiver on, modem status lines ignored, no flow
    // control. Any baud rate is passed to the driver (also those without a B constant); the
    // settings are read back and a driver that did not take them answers `refused`.
    SerialResult applyLineSettings(const SerialLineSettings& settings);

    // Waits at most timeoutMs for one byte. A wake event signalled first ends the wait as a
    // time-out: nothing was read; with one, a negative timeoutMs waits without limit.
    SerialResult readByte(std::uint8_t& byte, int timeoutMs, const WakeEvent* wake = nullptr);
    // Writes all count bytes within timeoutMs; `timeout` when fewer were written (see written).
    SerialResult write(const std::uint8_t* bytes, std::size_t count, int timeoutMs,
                       std::size_t& written);
    // Waits until the output has left the device.
    SerialResult drain();
    // Discards pending input and output.
    void purge();
    // Raises or lowers RTS; a device without modem lines (a pty) ignores it.
    void setRts(bool raised);
    void setDtr(bool raised);

private:
    int fd_ = -1;
    bool savedValid_ = false;
    bool pty_ = false;
    // The kernel's termios2 of the device at open; kept opaque so that this header does not pull
    // the kernel's termios definitions into users of <termios.h>.
    alignas(8) unsigned char saved_[64] = {};
};

}  // namespace Platform
