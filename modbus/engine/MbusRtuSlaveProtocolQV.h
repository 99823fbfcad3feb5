#pragma once

#include "modbus/engine/MbusRtuSlaveProtocol.h"
#include "modbus/engine/MbusSlaveProtocolQVException.h"
#include "modbus/engine/MbusSlaveServerQV.h"

// The channel threads' wrapper around a Modbus RTU engine; engine results become
// MbusRtuSlaveProtocolQVException.
class MbusRtuSlaveProtocolQV
    : public MbusSlaveServerQVWith<MbusRtuSlaveProtocol, MbusRtuSlaveProtocolQVException> {
public:
    using MbusSlaveServerQVWith::MbusSlaveServerQVWith;
};
