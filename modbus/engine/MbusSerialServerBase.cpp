/*
 * Opens the serial port for a channel, serves checked frames and sends the replies. open tests the
 * data tables and settings before it touches the device; serveFrame runs a request against the
 * addressed table, or a broadcast against each registered address from 1 to 254. A reply goes
 * through the derived class's sendFrame, which completes the frame, and on to transmit, which
 * switches RTS around the write when a delay was set.
 */
#include "modbus/engine/MbusSerialServerBase.h"

#include <cstring>
#include <thread>

namespace {

constexpr int kBroadcastAddress = 0;
constexpr int kLastBroadcastTarget = 254;  // 255 is not reached by a broadcast
constexpr int kBitsPerCharacter = 11;      // start, 8 data, parity, stop: the longest framing

}  // namespace

MbusSerialServerBase::MbusSerialServerBase(int protocol) : MbusSlaveServer(protocol) {}

MbusSerialServerBase::~MbusSerialServerBase() { port.close(); }

void MbusSerialServerBase::close() {
    port.close();
    resetLastContact();
}

bool MbusSerialServerBase::isOpen() { return port.isOpen(); }

std::string MbusSerialServerBase::narrowName(const wchar_t* name) {
    std::string out;
    if (name == nullptr) {
        return out;
    }
    for (; *name != L'\0'; ++name) {
        auto c = static_cast<std::uint32_t>(*name);
        // Surrogates and codes above 0x10FFFF have no UTF-8 form. The whole name then becomes
        // empty, which the port's open rejects as kNoSuchPort.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return {};
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // 0xE9, for example, becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int MbusSerialServerBase::open(const wchar_t* name, int baudRate, int dataBits, int stopBits,
                               int parity) {
    const std::string narrow = narrowName(name);
    return open(narrow.c_str(), baudRate, dataBits, stopBits, parity);
}

int MbusSerialServerBase::open(const char* name, int baudRate, int dataBits, int stopBits,
                               int parity) {
    // An open port keeps its name: peerAddress points into this string, and assigning to it may
    // move the text.
    if (!isOpen()) {
        portName = name != nullptr ? name : "";
    }
    // Set again after each assignment, since the string's storage may have changed.
    transactionContext.peerAddress = portName.c_str();
    if (isOpen()) {
        return MbusResult::kIllegalState;
    }
    bool anyTable = false;
    for (MbusDataTableInterface* table : dataTables) {
        anyTable = anyTable || table != nullptr;
    }
    if (!anyTable) {
        return MbusResult::kNoDataTable;
    }
    // Registering a table with -1 fills address 0 as well, so a serial engine set up that way is
    // refused here.
    if (dataTables[kBroadcastAddress] != nullptr) {
        return MbusResult::kIllegalSlaveAddress;
    }
    if (dataBits != 7 && dataBits != 8) {
        return MbusResult::kIllegalArgument;
    }
    // No rate at all is not a lasting verdict on the channel (and must never reach a division):
    // the port counts as not openable and the channel tries again.
    if (baudRate <= 0) {
        return MbusResult::kOpenError;
    }
    int r = port.open(portName.c_str());
    if (r == MbusSerialPort::kPortInUse) {
        return MbusResult::kPortAlreadyOpen;
    }
    if (r == MbusSerialPort::kPermissionDenied) {
        return MbusResult::kNoPermission;
    }
    if (r != MbusSerialPort::kSuccess) {
        return MbusResult::kOpenError;
    }
    r = port.configure(baudRate, dataBits, stopBits, parity);
    if (r != MbusSerialPort::kSuccess) {
        // Closing keeps isOpen from reporting a port that still runs on the starting settings.
        port.close();
        // Settings the port cannot take never heal; a failing device may (a replugged adapter).
        return r == MbusSerialPort::kUnsupportedSettings ? MbusResult::kIllegalArgument
                                                         : MbusResult::kOpenError;
    }
    // With RTS control on, the line rests low until transmit raises it; otherwise it stays raised
    // from here on.
    port.setRts(rtsControl != 1);
    return MbusResult::kSuccess;
}

int MbusSerialServerBase::setRtsDelay(std::uint32_t milliseconds) {
    if (milliseconds > kMaxRtsDelay) {
        return MbusResult::kIllegalArgument;
    }
    if (isOpen()) {
        return MbusResult::kIllegalState;
    }
    rtsDelay = milliseconds;
    // A delay of 0 switches RTS control off, so the line is then not toggled for replies.
    rtsControl = milliseconds != 0 ? 1 : 0;
    return MbusResult::kSuccess;
}

int MbusSerialServerBase::readFirstByte(std::uint8_t& byte) {
    const int waitForMs = idleWaitMs(waitMs());
    // Widened before multiplying: 3000000 ms would be 3000000000 µs, beyond a 32-bit int. A
    // negative wait passes through as -1, no limit.
    return port.read(byte, waitForMs < 0 ? -1 : static_cast<std::int64_t>(waitForMs) * 1000, wake);
}

std::int64_t MbusSerialServerBase::charactersTimeUs(int count) const {
    const int rate = port.getBaudRate();
    if (rate <= 0) {
        // With no rate applied yet, 110 baud stands in and avoids a division by 0: one character
        // then counts as 11 * 1000000 / 110 = 100000 µs.
        return static_cast<std::int64_t>(count) * kBitsPerCharacter * 1000000 / 110;
    }
    return static_cast<std::int64_t>(count) * kBitsPerCharacter * 1000000 / rate;
}

void MbusSerialServerBase::serveFrame(std::uint8_t frame[], int length) {
    const int address = frame[0];
    transactionContext.slaveAddress = address;
    if (address != kBroadcastAddress) {
        if (dataTables[address] == nullptr) {
            return;  // another slave's frame
        }
        const int r = processPdu(frame, length);
        if (r > 0) {
            sendFrame(r);  // a failed reply is not reported further
        }
        // Contact is recorded whether or not a reply was due or could be sent, because the master
        // has been heard.
        recordContact(address);
        answeredCount += 1;
        return;
    }
    for (int target = 1; target <= kLastBroadcastTarget; ++target) {
        if (dataTables[target] == nullptr) {
            continue;
        }
        std::memcpy(broadcastFrame, frame, static_cast<std::size_t>(length));
        // processPdu finds the table by this byte; with the broadcast address left in place it
        // would find none and do nothing.
        broadcastFrame[0] = static_cast<std::uint8_t>(target);
        processPdu(broadcastFrame, length);  // a broadcast gets no reply
    }
    // The broadcast reached the whole range, so the contact counts for addresses without a table
    // too.
    for (int target = 1; target <= kLastBroadcastTarget; ++target) {
        recordContact(target);
    }
    answeredCount += 1;
}

int MbusSerialServerBase::transmit(const std::uint8_t* bytes, int count) {
    if (rtsControl == 1) {
        port.setRts(true);
    }
    // The result is held until RTS is low again, so a failed write does not leave the line raised.
    const int w = port.write(bytes, count, static_cast<std::uint32_t>(waitMs()));
    // RTS may drop only after the last byte has left, or the end of the reply could be cut off.
    port.flush();
    if (rtsControl == 1) {
        if (rtsDelay != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rtsDelay));
        }
        port.setRts(false);
    }
    if (w == MbusSerialPort::kSuccess) {
        return MbusResult::kSuccess;
    }
    return w == MbusSerialPort::kTimeout ? MbusResult::kSendTimeout : MbusResult::kIoError;
}
