/*
 * Ties the socket library's startup and cleanup to the object's lifetime, with the listening
 * socket closed before the cleanup.
 */
#include "modbus/engine/MbusIpServerBase.h"

MbusIpServerBase::MbusIpServerBase(int protocol) : MbusSlaveServer(protocol) { Platform::Sockets::startup(); }

MbusIpServerBase::~MbusIpServerBase() {
    MbusIpServerBase::close();
    Platform::Sockets::cleanup();
}

void MbusIpServerBase::close() {
    Platform::Sockets::close(listenSocket);
    listenSocket = Platform::Sockets::kInvalid;
    resetLastContact();
}
