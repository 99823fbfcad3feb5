#include "modbus/engine/MbusTcpSlaveProtocolQV.h"
