/*
 * Plays the device data behind an engine under test and keeps a transcript of how it was used. A
 * data operation first writes itself to calls through record, then tests its range, and only then
 * touches the maps or the caller's buffer, so a refused operation still shows up in the text.
 * beginAccess and endAccess bracket the operations of one access, and record adds "!" to an
 * operation that runs outside them or without a context. Master time-outs are only counted, and
 * asking for the size of an identification object leaves no trace.
 */
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "modbus/engine/MbusDataTableInterface.h"

// A data table that records every call as text and answers from simple rules: holding and input
// register r holds the value r (r = startRef), coil and input r is ON when r is odd, every
// operation fails for references above failAbove. Writes are kept.
class RecordingDataTable : public MbusDataTableInterface {
public:
    std::string calls;  // "rh(1,2) wh(5,1:0007) ..."
    int failAbove = 50000;
    std::uint8_t exceptionStatus = 0x5A;
    std::string serverId = "SIM-0001";
    int runIndicator = 1;
    std::map<int, std::string> objects = {{0, "Vendor"}, {1, "Code"}, {2, "1.0"}};
    // Looked up before the rule on reads: after 7 is written to register 5, register 5 reads 7 and
    // register 6 still reads 6.
    std::map<int, std::uint16_t> holding;  // written holding registers
    std::map<int, int> coils;              // written coils
    int masterTimeouts = 0;
    bool watchesTimeouts = true;  // false: as a device, which needs no wake-up for the watch
    int leaveErrno = 0;  // left in errno by every register read, as a library call inside a table may

    int readHoldingRegisters(int startRef, std::uint8_t values[], int count) override {
        record("rh", startRef, count);
        // Set before the range check, so a failing read leaves it too; zero keeps errno as it was.
        if (leaveErrno != 0) errno = leaveErrno;
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i) {
            auto it = holding.find(startRef + i);
            const std::uint16_t v = it != holding.end() ? it->second : static_cast<std::uint16_t>(startRef + i);
            // High byte first, the Modbus order: 0x1234 goes out as 12 34.
            values[2 * i] = static_cast<std::uint8_t>(v >> 8);
            values[2 * i + 1] = static_cast<std::uint8_t>(v);
        }
        return 1;
    }
    int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) override {
        record("wh", startRef, count, values, 2 * count);
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i)
            holding[startRef + i] = static_cast<std::uint16_t>(values[2 * i] << 8 | values[2 * i + 1]);
        return 1;
    }
    int readInputRegisters(int startRef, std::uint8_t values[], int count) override {
        record("ri", startRef, count);
        if (!inRange(startRef, count)) return 0;
        for (int i = 0; i < count; ++i) {
            values[2 * i] = static_cast<std::uint8_t>((startRef + i) >> 8);
            values[2 * i + 1] = static_cast<std::uint8_t>(startRef + i);
        }
        return 1;
    }
    int readCoils(int startRef, std::uint8_t bits[], int count) override {
        record("rc", startRef, count);
        return readBits(startRef, bits, count);
    }
    int readDiscreteInputs(int startRef, std::uint8_t bits[], int count) override {
        record("rd", startRef, count);
        return readBits(startRef, bits, count);
    }
    int writeCoils(int startRef, const std::uint8_t bits[], int count) override {
        record("wc", startRef, count, bits, (count + 7) / 8);
        if (!inRange(startRef, count)) return 0;
        // Coils are packed from the lowest bit up: with startRef 20 and a first byte of 0x05,
        // coils 20 and 22 become 1 and coil 21 becomes 0.
        for (int i = 0; i < count; ++i) coils[startRef + i] = (bits[i / 8] >> (i % 8)) & 1;
        return 1;
    }
    int readFileRecord(int referenceType, int fileNumber, int recordNumber, std::uint8_t values[],
                       int recordLength) override {
        record("rf", referenceType, fileNumber, recordNumber, recordLength);
        // The file number is what failAbove limits here, not the record number.
        if (fileNumber > failAbove) return 0;
        // The bytes count up from the record number: record 5 with length 2 gives 05 06 07 08.
        for (int i = 0; i < 2 * recordLength; ++i) values[i] = static_cast<std::uint8_t>(recordNumber + i);
        return 1;
    }
    int writeFileRecord(int referenceType, int fileNumber, int recordNumber, const std::uint8_t values[],
                        int recordLength) override {
        record("wf", referenceType, fileNumber, recordNumber, recordLength);
        appendHex(values, 2 * recordLength);
        return fileNumber > failAbove ? 0 : 1;
    }
    std::uint8_t readExceptionStatus() override {
        record("es");
        return exceptionStatus;
    }
    int reportServerId(char buffer[], int maxLength) override {
        record("id", maxLength);
        const int n = std::min(maxLength, static_cast<int>(serverId.size()));
        serverId.copy(buffer, static_cast<std::size_t>(n));
        // The full length is returned even when the copy was cut to maxLength, so a caller can
        // tell that the text did not fit.
        return static_cast<int>(serverId.size());
    }
    int getRunIndicator() override {
        record("run");
        return runIndicator;
    }
    int readDeviceIdentificationObject(int objectId, char buffer[], int maxLength) override {
        auto it = objects.find(objectId);
        // A null buffer only asks for the size, and is answered before record so that it does not
        // appear in calls.
        if (buffer == nullptr) return it == objects.end() ? 0 : static_cast<int>(it->second.size());
        record("obj", objectId);
        if (it == objects.end()) return 0;
        it->second.copy(buffer, std::min<std::size_t>(static_cast<std::size_t>(maxLength), it->second.size()));
        return static_cast<int>(it->second.size());
    }
    void onMasterTimeout() override { ++masterTimeouts; }
    bool watchesMasterTimeout() const override { return watchesTimeouts; }
    void beginAccess() override {
        calls += "[";
        inAccess = true;
    }
    void endAccess() override {
        calls += "]";
        inAccess = false;
    }

private:
    // Tests the last reference touched: 49999 with count 2 ends at 50000 and passes, with count 3
    // it fails.
    bool inRange(int startRef, int count) const { return startRef + count - 1 <= failAbove; }
    int readBits(int startRef, std::uint8_t bits[], int count) {
        if (!inRange(startRef, count)) return 0;
        // Bits are only ever set below, so the bytes must start at zero; this also clears the
        // unused bits of the last byte. Start 1 with count 10 gives 55 01.
        for (int i = 0; i < (count + 7) / 8; ++i) bits[i] = 0;
        for (int i = 0; i < count; ++i)
            if ((startRef + i) % 2 == 1) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1 << (i % 8)));
        return 1;
    }
    template <typename... Args>
    void record(const char* name, Args... args) {
        if (!calls.empty() && calls.back() != '[') calls += ' ';
        calls += name;
        // Every access must run between begin and end, with the context set.
        if (!inAccess || context == nullptr) calls += "!";
        calls += "(";
        bool first = true;
        ((calls += (first ? "" : ","), calls += std::to_string(args), first = false), ...);
        calls += ")";
    }
    // Chosen over the template when a byte pointer is passed, since a plain function wins an equal
    // match; std::to_string could not take the pointer.
    void record(const char* name, int startRef, int count, const std::uint8_t* data, int bytes) {
        record(name, startRef, count);
        appendHex(data, bytes);
    }
    void appendHex(const std::uint8_t* data, int bytes) {
        // Takes off the closing parenthesis to put the data inside it, so a record call must come
        // directly before.
        calls.pop_back();
        calls += ":";
        // At most eight bytes are shown, which keeps the text of long writes short.
        for (int i = 0; i < bytes && i < 8; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", data[i]);
            calls += hex;
        }
        calls += ")";
    }

    bool inAccess = false;
};
