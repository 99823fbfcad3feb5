/*
 * Wraps the platform's serial device, translating its results into this class's port codes and
 * microsecond time-outs into whole milliseconds. After open the line runs at 9600 baud with 8 data
 * bits until configure applies the channel's settings; on a closed device, configure, read and
 * write return kNotOpen.
 */
#include "modbus/engine/MbusSerialPort.h"

#include <string>

using Platform::SerialResult;

int MbusSerialPort::resultOf(SerialResult r) {
    switch (r) {
    case SerialResult::ok:
        return kSuccess;
    case SerialResult::notFound:
        return kNoSuchPort;
    case SerialResult::permissionDenied:
        return kPermissionDenied;
    case SerialResult::inUse:
        return kPortInUse;
    case SerialResult::refused:
        return kUnsupportedSettings;
    case SerialResult::timeout:
        return kTimeout;
    case SerialResult::notOpen:
        return kNotOpen;
    case SerialResult::failed:
        break;
    }
    return kSystemCallFailed;
}

int MbusSerialPort::open(const char* name) {
    close();
    if (name == nullptr || *name == '\0') {
        return kNoSuchPort;
    }
    int r = resultOf(device.open(Platform::serialDevicePath(name)));
    if (r != kSuccess) {
        return r;
    }
    r = resultOf(device.applyLineSettings({9600, 8, 1, 0}));
    if (r != kSuccess) {
        // A port that refuses the starting settings is not left open.
        device.close();
        return r;
    }
    baudRate = 9600;
    device.setDtr(true);
    device.setRts(false);
    return kSuccess;
}

int MbusSerialPort::configure(int rate, int dataBits, int stopBits, int parity) {
    if (!device.isOpen()) {
        return kNotOpen;
    }
    int r = resultOf(device.applyLineSettings({rate, dataBits, stopBits, parity}));
    // Refused settings leave the recorded rate as it was.
    if (r == kSuccess) {
        baudRate = rate;
    }
    return r;
}

int MbusSerialPort::read(std::uint8_t& byte, std::int64_t timeoutUs, const Platform::WakeEvent* wake) {
    if (!device.isOpen()) {
        return kNotOpen;
    }
    timeouts = Timeouts{};
    // Rounds up: 4583 µs gives (4583 + 999) / 1000 = 5 ms, and 1 µs still waits 1 ms instead of
    // none.
    timeouts.readTotalConstant =
        static_cast<std::uint32_t>(timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000);
    // Without a wake event nothing could end an endless wait, so a negative time-out then becomes
    // 0.
    const bool unlimited = timeoutUs < 0 && wake != nullptr;
    return resultOf(device.readByte(byte, unlimited ? -1 : static_cast<int>(timeouts.readTotalConstant), wake));
}

int MbusSerialPort::write(const std::uint8_t* bytes, int count, std::uint32_t timeoutMs) {
    if (!device.isOpen()) {
        return kNotOpen;
    }
    timeouts = Timeouts{};
    timeouts.writeTotalConstant = timeoutMs;
    std::size_t written = 0;
    // A negative count becomes 0 here; converted directly it would turn into a huge size.
    return resultOf(device.write(bytes, count > 0 ? static_cast<std::size_t>(count) : 0,
                                 static_cast<int>(timeouts.writeTotalConstant), written));
}

int MbusSerialPort::flush() {
    timeouts = Timeouts{};
    return resultOf(device.drain());
}

void MbusSerialPort::purge() { device.purge(); }

void MbusSerialPort::setRts(bool raised) { device.setRts(raised); }

void MbusSerialPort::close() { device.close(); }
