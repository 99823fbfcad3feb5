#pragma once

#include "modbus/engine/MbusSlaveServerQV.h"
#include "modbus/engine/MbusTcpSlaveProtocol.h"

// The Modbus TCP engine behind the wrapper interface.
class MbusTcpSlaveProtocolQV : public MbusSlaveServerQVWith<MbusTcpSlaveProtocol, MbusTcpSlaveProtocolQVException> {};
