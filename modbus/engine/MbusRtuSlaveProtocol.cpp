/*
 * Serves an RTU line one pass at a time: serveOnce checks the master time-outs, collects a frame
 * in the decoder until silence or the expected length, and hands a frame with a good CRC to
 * serveFrame. The reply is built in the decoder's own buffer, and sendFrame appends the CRC, waits
 * for silence and transmits it. A pass that gives up on an endless overrun sets resynchronize,
 * which makes the next pass wait for silence first.
 */
#include "modbus/engine/MbusRtuSlaveProtocol.h"

#include "modbus/engine/MbusChecksum.h"

MbusRtuSlaveProtocol::MbusRtuSlaveProtocol(int extraFrameDelayUs)
    : MbusSerialServerBase(kProtocol), extraFrameDelay(extraFrameDelayUs) {}

int MbusRtuSlaveProtocol::charTimeoutFor(int baudRate) {
    if (baudRate <= 0) {
        return kMinCharTimeoutUs;  // no rate: the open fails anyway, and nothing is divided by 0
    }
    // At 9600 baud this is 4583.8, cut to 4583 µs; at 38400 baud it is only 1146, so the 2000 µs
    // floor applies.
    const float us = 11000000.0f / static_cast<float>(baudRate) * 4.0f + 0.5f;
    const int truncated = static_cast<int>(us);
    return truncated > kMinCharTimeoutUs ? truncated : kMinCharTimeoutUs;
}

int MbusRtuSlaveProtocol::open(const char* portName, int baudRate, int dataBits, int stopBits,
                               int parity) {
    charTimeout = charTimeoutFor(baudRate) + extraFrameDelay;
    if (dataBits != 8) {
        return MbusResult::kIllegalArgument;
    }
    resynchronize = false;
    return MbusSerialServerBase::open(portName, baudRate, 8, stopBits, parity);
}

int MbusRtuSlaveProtocol::waitForSilence(Clock::time_point deadline) {
    for (;;) {
        std::uint8_t dropped = 0;
        // Each byte restarts the wait for silence. The deadline is looked at only after a byte, so
        // a line that falls quiet still counts as success.
        const int r = port.read(dropped, charTimeout);
        if (r == MbusSerialPort::kTimeout) {
            return MbusResult::kSuccess;
        }
        if (r != MbusSerialPort::kSuccess) {
            errors.ioErrors += 1;
            return MbusResult::kIoError;
        }
        if (passed(deadline)) {
            return MbusResult::kSendTimeout;
        }
    }
}

int MbusRtuSlaveProtocol::serveOnce() {
    // This also returns kIllegalState for a closed port, so the reads below start on an open one.
    int r = checkMasterTimeouts();
    if (r != MbusResult::kSuccess) {
        return r;
    }
    if (resynchronize) {
        r = waitForSilence(Clock::now() + std::chrono::milliseconds(waitMs()));
        if (r == MbusResult::kIoError) {
            return r;
        }
        if (r != MbusResult::kSuccess) {
            return MbusResult::kSuccess;  // still chattering; the caller gets its turn
        }
        resynchronize = false;
    }

    std::uint8_t byte = 0;
    r = readFirstByte(byte);
    if (r == MbusSerialPort::kTimeout) {
        return MbusResult::kSuccess;
    }
    if (r != MbusSerialPort::kSuccess) {
        errors.ioErrors += 1;
        return MbusResult::kIoError;
    }
    receivedCount += 1;
    decoder.start(byte);
    // Only a frame that overran can go on without end; it is given up after one wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs());
    for (;;) {
        r = port.read(byte, charTimeout);
        if (r == MbusSerialPort::kTimeout) {
            break;
        }
        if (r != MbusSerialPort::kSuccess) {
            errors.ioErrors += 1;
            return MbusResult::kIoError;
        }
        // The early end applies to served addresses only: traffic of other slaves includes their
        // replies, whose lengths the request rules do not give.
        if (decoder.add(byte, dataTables[decoder.frame()[0]] != nullptr)) {
            break;
        }
        if (decoder.overrun() && passed(deadline)) {
            resynchronize = true;
            break;
        }
    }

    switch (decoder.finish()) {
    case MbusRtuFrameDecoder::Verdict::overrun:
        errors.overruns += 1;
        return MbusResult::kSuccess;
    case MbusRtuFrameDecoder::Verdict::incomplete:
        errors.incompleteFrames += 1;
        return MbusResult::kSuccess;
    case MbusRtuFrameDecoder::Verdict::badChecksum:
        errors.checksumErrors += 1;
        return MbusResult::kSuccess;
    case MbusRtuFrameDecoder::Verdict::valid:
        break;
    }
    // The length passed on excludes the CRC, and the result of sending stays inside serveFrame.
    serveFrame(decoder.frame(), decoder.pduLength());
    return MbusResult::kSuccess;
}

int MbusRtuSlaveProtocol::sendFrame(int length) {
    std::uint8_t* frame = decoder.frame();
    const std::uint16_t crc = MbusChecksum::crc16(frame, length);
    // The CRC goes out low byte first, in the order finish() checks it, and takes the two bytes
    // after the reply.
    frame[length] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[length + 1] = static_cast<std::uint8_t>(crc >> 8);
    port.purge();
    // The master's inter-frame silence, and whatever it still sends is dropped; on a line that
    // never falls silent the reply is given up rather than the pass held forever.
    const int r = waitForSilence(Clock::now() + std::chrono::milliseconds(waitMs()));
    if (r != MbusResult::kSuccess) {
        return r;
    }
    return transmit(frame, length + 2);
}
