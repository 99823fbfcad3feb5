/*
 * Serves at most one request per call. serveOnce() feeds characters from the port to the decoder
 * until a frame ends, the line falls silent, a character is refused or the pass has lasted too
 * long, and hands a frame with a matching LRC to serveFrame(). sendFrame() encodes the reply from
 * the same frame buffer. Damaged frames are only counted in errors and still return success.
 */
#include "modbus/engine/MbusAsciiSlaveProtocol.h"

namespace {

// Characters one pass may read on a line that never completes a frame (noise without ":",
// endless restarts): two of the longest frames.
constexpr int kPassCharacters = 2 * (1 + MbusAsciiFrameDecoder::kMaxText + 2);

}  // namespace

MbusAsciiSlaveProtocol::MbusAsciiSlaveProtocol() : MbusSerialServerBase(kProtocol) {}

int MbusAsciiSlaveProtocol::serveOnce() {
    int r = checkMasterTimeouts();
    if (r != MbusResult::kSuccess) {
        return r;
    }
    // A pass that ended on a time-out or on its deadline can leave a frame open that was already
    // counted as incomplete; without the reset, the next ":" would count it a second time.
    decoder.reset();
    const std::int64_t waitUs = static_cast<std::int64_t>(waitMs()) * 1000;
    std::uint8_t c = 0;
    // The pass's bound counts from its first character: the wait for it may last long.
    r = readFirstByte(c);
    // One wait plus the line time of 1032 characters, 2 * (1 + 513 + 2).
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs()) +
                                       std::chrono::microseconds(charactersTimeUs(kPassCharacters));
    for (bool first = true;; first = false) {
        if (!first) {
            r = port.read(c, waitUs);
        }
        if (r == MbusSerialPort::kTimeout) {
            if (decoder.inFrame()) {
                errors.incompleteFrames += 1;
            }
            return MbusResult::kSuccess;
        }
        if (r != MbusSerialPort::kSuccess) {
            errors.ioErrors += 1;
            return MbusResult::kIoError;
        }
        switch (decoder.add(static_cast<char>(c))) {
        // A ":" inside a frame counts twice: the broken frame as incomplete, and the new one as
        // received.
        case MbusAsciiFrameDecoder::Event::restarted:
            errors.incompleteFrames += 1;
            [[fallthrough]];
        case MbusAsciiFrameDecoder::Event::started:
            receivedCount += 1;
            break;
        case MbusAsciiFrameDecoder::Event::ignored:
        case MbusAsciiFrameDecoder::Event::stored:
            break;
        case MbusAsciiFrameDecoder::Event::overrun:
            errors.overruns += 1;
            return MbusResult::kSuccess;
        case MbusAsciiFrameDecoder::Event::invalidCharacter:
            errors.invalidCharacters += 1;
            return MbusResult::kSuccess;
        case MbusAsciiFrameDecoder::Event::frameEnd: {
            int length = 0;
            switch (decoder.decode(frame, length)) {
            case MbusAsciiFrameDecoder::Verdict::tooShort:
                errors.incompleteFrames += 1;
                return MbusResult::kSuccess;
            case MbusAsciiFrameDecoder::Verdict::badChecksum:
                errors.checksumErrors += 1;
                return MbusResult::kSuccess;
            case MbusAsciiFrameDecoder::Verdict::valid:
                break;
            }
            serveFrame(frame, length);
            return MbusResult::kSuccess;
        }
        }
        // Tested after the character is handled, so a frame whose LF arrives past the deadline is
        // still served.
        if (passed(deadline)) {
            if (decoder.inFrame()) {
                errors.incompleteFrames += 1;
            }
            return MbusResult::kSuccess;  // a chattering line: the caller gets its turn
        }
    }
}

int MbusAsciiSlaveProtocol::sendFrame(int length) {
    // Overwrites the received digits, which decode() has already turned into bytes in frame.
    const int count = decoder.encode(frame, length);
    port.purge();
    return transmit(reinterpret_cast<const std::uint8_t*>(decoder.text()), count);
}
