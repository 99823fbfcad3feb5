#pragma once

#include "modbus/engine/MbusAsciiSlaveProtocol.h"
#include "modbus/engine/MbusSlaveProtocolQVException.h"
#include "modbus/engine/MbusSlaveServerQV.h"

// The channel threads' wrapper around a Modbus ASCII engine; engine results become
// MbusAsciiSlaveProtocolQVException.
class MbusAsciiSlaveProtocolQV
    : public MbusSlaveServerQVWith<MbusAsciiSlaveProtocol, MbusAsciiSlaveProtocolQVException> {
public:
    using MbusSlaveServerQVWith::MbusSlaveServerQVWith;
};
