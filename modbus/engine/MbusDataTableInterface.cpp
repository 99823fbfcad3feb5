/*
 * Fallbacks for whatever a derived table leaves out. They touch neither the buffers nor the
 * context, so a caller must not use a buffer after a 0.
 */
#include "modbus/engine/MbusDataTableInterface.h"

int MbusDataTableInterface::readHoldingRegisters(int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::writeHoldingRegisters(int, const std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::reservedSlot3(int, int, int) { return 0; }
int MbusDataTableInterface::reservedSlot4(int, int, int) { return 0; }
int MbusDataTableInterface::readInputRegisters(int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::readCoils(int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::writeCoils(int, const std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::readDiscreteInputs(int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::readFileRecord(int, int, int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::writeFileRecord(int, int, int, const std::uint8_t[], int) { return 0; }
// Here 0 is a status byte with no bit set, since the return value has no room for a failure.
std::uint8_t MbusDataTableInterface::readExceptionStatus() { return 0; }
int MbusDataTableInterface::reportServerId(char[], int) { return 0; }
int MbusDataTableInterface::getRunIndicator() { return 0; }
int MbusDataTableInterface::readDeviceIdentificationObject(int, char[], int) { return 0; }
void MbusDataTableInterface::onMasterTimeout() {}
// The cautious default: a table that overrides onMasterTimeout() alone still gets its wake-ups.
bool MbusDataTableInterface::watchesMasterTimeout() const { return true; }
// Takes no lock. Override it together with endAccess(), so that a lock taken here is released
// there.
void MbusDataTableInterface::beginAccess() {}
void MbusDataTableInterface::endAccess() {}
int MbusDataTableInterface::reservedSlot18(int, int) { return 0; }
int MbusDataTableInterface::reservedSlot19() { return 0; }
int MbusDataTableInterface::reservedSlot20(int, int, int) { return 0; }
