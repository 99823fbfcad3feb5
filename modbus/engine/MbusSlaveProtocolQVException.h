#pragma once

#include <string>

#include "foundation/Messages.h"
#include "foundation/QuorvaneSDKException.h"

// A Modbus engine call returned an unsuccessful result; kitResult is that result (an MbusResult).
// Always code 5 of sdkMessages. Handlers catch this base and read only kitResult.
class MbusSlaveProtocolQVException : public QuorvaneSDKException {
public:
    static constexpr int kCode = 5;

    MbusSlaveProtocolQVException(const std::string& text, int kitResult)
        : QuorvaneSDKException(kCode, text), kitResult(kitResult) {}
    // The usual throw: the family's text with the engine's result.
    explicit MbusSlaveProtocolQVException(int kitResult) : MbusSlaveProtocolQVException(sdkMessages[kCode], kitResult) {}

    int kitResult;
};

// Thrown by the Modbus ASCII engine wrapper and by a channel whose ASCII engine fails to open.
class MbusAsciiSlaveProtocolQVException : public MbusSlaveProtocolQVException {
public:
    using MbusSlaveProtocolQVException::MbusSlaveProtocolQVException;
};

// Thrown by the Modbus RTU engine wrapper and by a channel whose RTU engine fails to open.
class MbusRtuSlaveProtocolQVException : public MbusSlaveProtocolQVException {
public:
    using MbusSlaveProtocolQVException::MbusSlaveProtocolQVException;
};

// Thrown by the Modbus TCP engine wrapper and by a channel whose TCP engine fails to open.
class MbusTcpSlaveProtocolQVException : public MbusSlaveProtocolQVException {
public:
    using MbusSlaveProtocolQVException::MbusSlaveProtocolQVException;
};
