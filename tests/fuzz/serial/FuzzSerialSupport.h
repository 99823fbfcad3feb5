/*
 * Stands in for a real data table behind a protocol engine: reads hand back a counting byte
 * pattern and writes add their bytes to a running sum, with success reported for any address. Two
 * private helpers do this for registers, bits and file records alike, so the overrides only turn a
 * count of items into a count of bytes. The two identification calls fill text buffers instead.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "modbus/engine/MbusDataTableInterface.h"

// A data table that takes every access, so that the fuzzed frames reach every function code.
class AcceptingTable : public MbusDataTableInterface {
public:
    int readHoldingRegisters(int, std::uint8_t values[], int count) override { return fill(values, 2 * count); }
    int writeHoldingRegisters(int, const std::uint8_t values[], int count) override { return sink(values, 2 * count); }
    int readInputRegisters(int, std::uint8_t values[], int count) override { return fill(values, 2 * count); }
    // Bits are packed eight to a byte and rounded up: 10 coils give 17 / 8 = 2 bytes, while 10
    // registers take 20.
    int readCoils(int, std::uint8_t bits[], int count) override { return fill(bits, (count + 7) / 8); }
    int writeCoils(int, const std::uint8_t bits[], int count) override { return sink(bits, (count + 7) / 8); }
    int readDiscreteInputs(int, std::uint8_t bits[], int count) override { return fill(bits, (count + 7) / 8); }
    int readFileRecord(int, int, int, std::uint8_t values[], int length) override { return fill(values, 2 * length); }
    int writeFileRecord(int, int, int, const std::uint8_t values[], int length) override { return sink(values, 2 * length); }
    int reportServerId(char buffer[], int maxLength) override {
        int n = maxLength < 8 ? maxLength : 8;
        std::memset(buffer, 'Q', static_cast<std::size_t>(n));
        // The text has no terminating zero; the returned length alone bounds it.
        return n;
    }
    int readDeviceIdentificationObject(int objectId, char buffer[], int maxLength) override {
        int n = objectId < 3 ? 20 : 0;
        if (buffer != nullptr && n > 0) std::memset(buffer, 'x', static_cast<std::size_t>(n < maxLength ? n : maxLength));
        // Returns the object's full length even when less was copied: with maxLength 5, object 0
        // writes 5 bytes and returns 20. A null buffer gets the length alone, and 0 stands for an
        // object without content.
        return n;
    }

    // Gives the bytes read by the write calls a visible use. It is never reset here and wraps
    // around on overflow.
    std::uint32_t checksum = 0;

private:
    // Every byte is read, so that the sanitizers see accesses beyond what the engine passed.
    int fill(std::uint8_t* p, int n) {
        // The pattern starts again at 0 after 255. A count of 0 touches no memory and still
        // reports success.
        for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i);
        return 1;
    }
    int sink(const std::uint8_t* p, int n) {
        for (int i = 0; i < n; ++i) checksum += p[i];
        return 1;
    }
};
