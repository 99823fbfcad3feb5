/*
 * Answers the engine's data requests from two fixed arrays, one for registers and one for bits.
 * Input registers and discrete inputs are read through the holding register and coil methods, so a
 * master's write shows up in both views. Register and bit access passes one range check before
 * touching memory, and a refused call returns 0. File records are not stored; their results are
 * computed from the arguments.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "modbus/engine/MbusDataTableInterface.h"

// An in-memory table of 1000 registers and 1000 bits whose identification objects have lengths
// the fuzzer picks, some longer than the room the engine offers. It writes every byte it is
// allowed to, so the sanitizer sees any buffer the engine sizes too small.
class FuzzDataTable : public MbusDataTableInterface {
public:
    static constexpr int kSize = 1000;

    // Two bytes per register, in the order the caller supplied them; reference 1 is at offset 0.
    std::uint8_t registers[2 * kSize] = {};
    // One bit per byte, holding 0 or 1.
    std::uint8_t bits[kSize] = {};
    int objectLengths[256] = {};
    int serverIdLength = 8;

    void configure(std::uint8_t seed) {
        // With seed 3, id 2 gives 77, a multiple of 7, so its length is 6; id 3 gives 114 and gets
        // length 0.
        for (int id = 0; id < 256; ++id) objectLengths[id] = ((id * 37 + seed) % 7 == 0) ? (id * seed) % 300 : 0;
        serverIdLength = seed;
    }

    int readHoldingRegisters(int startRef, std::uint8_t values[], int count) override {
        if (!inRange(startRef, count)) return 0;
        // References count from 1: startRef 10 with count 2 copies four bytes from offset 18.
        std::memcpy(values, registers + 2 * (startRef - 1), 2 * static_cast<std::size_t>(count));
        return 1;
    }
    int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) override {
        if (!inRange(startRef, count)) return 0;
        std::memcpy(registers + 2 * (startRef - 1), values, 2 * static_cast<std::size_t>(count));
        return 1;
    }
    int readInputRegisters(int startRef, std::uint8_t values[], int count) override {
        return readHoldingRegisters(startRef, values, count);
    }
    int readCoils(int startRef, std::uint8_t packed[], int count) override {
        if (!inRange(startRef, count)) return 0;
        // The loop below only sets bits, so the bytes are cleared first; 10 bits clear two bytes
        // and leave the six spare bits zero.
        std::memset(packed, 0, static_cast<std::size_t>((count + 7) / 8));
        for (int i = 0; i < count; ++i)
            if (bits[startRef - 1 + i]) packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1 << (i % 8)));
        return 1;
    }
    int readDiscreteInputs(int startRef, std::uint8_t packed[], int count) override {
        return readCoils(startRef, packed, count);
    }
    int writeCoils(int startRef, const std::uint8_t packed[], int count) override {
        if (!inRange(startRef, count)) return 0;
        // Unpacks lowest bit first, matching readCoils: item 9 comes from bit 1 of byte 1.
        for (int i = 0; i < count; ++i) bits[startRef - 1 + i] = (packed[i / 8] >> (i % 8)) & 1;
        return 1;
    }
    int readFileRecord(int, int fileNumber, int, std::uint8_t values[], int recordLength) override {
        // The buffer is filled even when the file number is a multiple of 5 and the call reports
        // failure.
        std::memset(values, fileNumber & 0xFF, 2 * static_cast<std::size_t>(recordLength));
        return fileNumber % 5 != 0;
    }
    int writeFileRecord(int, int fileNumber, int, const std::uint8_t values[], int recordLength) override {
        int sum = 0;
        // The sum feeds the result, so the source bytes really have to be read.
        for (int i = 0; i < 2 * recordLength; ++i) sum += values[i];
        return (fileNumber + sum) % 5 != 0;
    }
    std::uint8_t readExceptionStatus() override { return 0x42; }
    int reportServerId(char buffer[], int maxLength) override {
        // Fills the whole space offered, whatever length is returned; that length follows the seed
        // and may exceed maxLength.
        std::memset(buffer, 'i', static_cast<std::size_t>(maxLength));
        return serverIdLength;
    }
    int getRunIndicator() override { return 1; }
    int readDeviceIdentificationObject(int objectId, char buffer[], int maxLength) override {
        const int length = objectLengths[objectId & 0xFF];
        // A null buffer turns the call into a length query. Otherwise the write is capped but the
        // full length is returned: length 279 with room for 200 writes 200 and returns 279.
        if (buffer != nullptr) std::memset(buffer, 'o', static_cast<std::size_t>(std::min(length, maxLength)));
        return length;
    }

private:
    // The last valid item is 1000: startRef 1000 passes with count 1 and fails with count 2. A
    // count of zero is refused.
    static bool inRange(int startRef, int count) { return startRef >= 1 && count >= 1 && startRef - 1 + count <= kSize; }
};
