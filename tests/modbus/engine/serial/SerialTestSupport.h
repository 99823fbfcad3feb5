/*
 * Shared support for the serial engine tests: an in-memory data table, threads that serve an
 * engine or flood a line, and builders for RTU and ASCII frames. A test fills the table, the
 * engine calls it from the serving thread, and the test then looks at registers, recorded writes
 * and the last caller. The table's mutex guards the state used by both threads. Helpers that run a
 * thread join it in their destructor, so the engine or descriptor they use must outlive them.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "modbus/engine/MbusChecksum.h"
#include "modbus/engine/MbusDataTableInterface.h"

using Bytes = std::vector<std::uint8_t>;

// A data table of 100 holding registers and 100 coils (references 1 to 100) that records every
// write and who asked. Guarded, since the engine runs on a thread of its own in these tests.
class RecordingTable : public MbusDataTableInterface {
public:
    static constexpr int kSize = 100;

    // Values are kept as the engine passed them: two bytes per register with the high byte first,
    // or coils packed eight to a byte.
    struct Write {
        int startRef;
        Bytes values;
        int slaveAddress;  // from the context
    };

    // Returns 1 when served and 0 when the range does not fit. A refused call leaves the buffer
    // and the record of the last caller untouched.
    int readHoldingRegisters(int startRef, std::uint8_t values[], int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i) {
            // The high byte goes first, so 0x1234 becomes 0x12, 0x34.
            values[2 * i] = static_cast<std::uint8_t>(registers[startRef - 1 + i] >> 8);
            values[2 * i + 1] = static_cast<std::uint8_t>(registers[startRef - 1 + i] & 0xFF);
        }
        note();
        return 1;
    }
    int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i) {
            registers[startRef - 1 + i] =
                static_cast<std::uint16_t>(values[2 * i] << 8 | values[2 * i + 1]);
        }
        // A write made without a context is recorded with slave address -1.
        writes.push_back({startRef, Bytes(values, values + 2 * count), context ? context->slaveAddress : -1});
        note();
        return 1;
    }
    int readCoils(int startRef, std::uint8_t bits[], int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!inRange(startRef, count)) return 0;
        // The loop only sets bits, so the buffer is cleared first, which also zeroes unused bits
        // in the last byte. Ten coils take (10 + 7) / 8 = 2 bytes.
        std::memset(bits, 0, static_cast<std::size_t>((count + 7) / 8));
        for (int i = 0; i < count; ++i) {
            // The tenth coil has i = 9 and lands in byte 1, bit 1.
            if (coils[startRef - 1 + i]) bits[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
        }
        note();
        return 1;
    }
    int writeCoils(int startRef, const std::uint8_t bits[], int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i) coils[startRef - 1 + i] = (bits[i / 8] >> (i % 8)) & 1;
        writes.push_back({startRef, Bytes(bits, bits + (count + 7) / 8), context ? context->slaveAddress : -1});
        note();
        return 1;
    }
    int reportServerId(char buffer[], int maxLength) override {
        const char id[] = "QV-SIM";
        // Copies no more than maxLength characters and no terminating zero, so the caller must use
        // the returned length.
        int n = std::min<int>(maxLength, 6);
        std::memcpy(buffer, id, static_cast<std::size_t>(n));
        return n;
    }
    int getRunIndicator() override { return 1; }

    // The reference is not checked here or in the getters, so callers must stay within 1 to 100.
    void setRegister(int ref, std::uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        registers[ref - 1] = value;
    }
    std::uint16_t getRegister(int ref) {
        std::lock_guard<std::mutex> lock(mutex);
        return registers[ref - 1];
    }
    bool getCoil(int ref) {
        std::lock_guard<std::mutex> lock(mutex);
        return coils[ref - 1];
    }
    // Hands over the recorded writes and leaves the list empty, so the next call returns only what
    // was written in between.
    std::vector<Write> takeWrites() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Write> out;
        out.swap(writes);
        return out;
    }
    std::string lastPeer() {
        std::lock_guard<std::mutex> lock(mutex);
        return peer;
    }
    int lastProtocol() {
        std::lock_guard<std::mutex> lock(mutex);
        return protocol;
    }

private:
    // Reference 100 with count 1 ends exactly at 100 and fits, while count 2 would end at 101 and
    // is refused.
    static bool inRange(int startRef, int count) {
        return startRef >= 1 && count >= 1 && startRef - 1 + count <= kSize;
    }
    // The caller must already hold the mutex, which is not recursive. The peer address is copied
    // into a string, so it stays readable after the request's context is gone.
    void note() {
        if (context != nullptr) {
            peer = context->peerAddress ? context->peerAddress : "";
            protocol = context->protocol;
        }
    }

    std::mutex mutex;
    std::uint16_t registers[kSize] = {};
    bool coils[kSize] = {};
    std::vector<Write> writes;
    std::string peer;
    int protocol = -1;
};

// Runs serveOnce of an engine on a thread of its own until stopped, collecting the non-zero
// results; stands in for the channel thread.
template <typename Engine>
class ServeLoop {
public:
    // The thread starts in the constructor body, when all members are initialised. serveOnce must
    // not throw in this loop, because an exception leaving a thread function ends the whole
    // process.
    explicit ServeLoop(Engine& engine) : engine(engine) {
        thread = std::thread([this] {
            while (!stopping.load()) {
                int r = this->engine.serveOnce();
                if (r != 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    results.push_back(r);
                    // A closed engine can serve nothing more, so the loop ends. After other
                    // failures the pause keeps a repeated error from spinning and flooding the
                    // results.
                    if (!this->engine.isOpen()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~ServeLoop() { stop(); }
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    // Waits for the pass in progress to return, so it can take as long as one serveOnce call.
    // Calling it again does nothing, which lets a test stop early and leave the rest to the
    // destructor.
    void stop() {
        stopping.store(true);
        if (thread.joinable()) thread.join();
    }
    std::vector<int> failures() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }

private:
    Engine& engine;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> results;
    std::thread thread;
};

// Keeps a line busy: writes one byte value into the master side of a pty (a non-blocking
// descriptor) as fast as the other side reads it, so that the line never falls silent, until
// destroyed or until `limit` has passed (so that an engine that never ends its pass fails its test
// instead of hanging it).
class Chatter {
public:
    Chatter(int fd, std::uint8_t value, std::chrono::milliseconds limit) {
        thread = std::thread([this, fd, value, limit] {
            const Bytes burst(512, value);
            auto end = std::chrono::steady_clock::now() + limit;
            while (!stopping.load() && std::chrono::steady_clock::now() < end) {
                // A full pty buffer makes the write fail at once, and a short pause gives the
                // reader time to drain it. Partial writes need no care, as all the bytes are
                // alike.
                if (::write(fd, burst.data(), burst.size()) <= 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        });
    }
    ~Chatter() {
        stopping.store(true);
        thread.join();
    }
    Chatter(const Chatter&) = delete;
    Chatter& operator=(const Chatter&) = delete;

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Appends the CRC low byte first, as RTU requires. For 01 03 00 00 00 01 the CRC is 0x0A84, so 84
// 0A is added.
inline Bytes withCrc(Bytes frame) {
    std::uint16_t crc = MbusChecksum::crc16(frame.data(), static_cast<int>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// The LRC is computed over the binary bytes, not over their hex text. The bytes 01 03 00 00 00 01
// become ":010300000001FB" followed by CR and LF.
inline std::string asciiFrame(const Bytes& frame) {
    std::string text = ":";
    // Room for two hex digits and the terminating zero that snprintf writes.
    char digits[3];
    for (std::uint8_t b : frame) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    std::snprintf(digits, sizeof digits, "%02X",
                  MbusChecksum::lrc(frame.data(), static_cast<int>(frame.size())));
    text += digits;
    text += "\r\n";
    return text;
}

inline std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
