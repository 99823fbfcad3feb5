#include "modbus/engine/MbusSlaveServerQV.h"
