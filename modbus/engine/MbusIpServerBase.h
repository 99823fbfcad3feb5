#pragma once

#include <cstdint>

#include "modbus/engine/MbusSlaveServer.h"
#include "platform/Sockets.h"

// Base of the engine's IP transports: owns the listening socket and the socket library.
class MbusIpServerBase : public MbusSlaveServer {
public:
    explicit MbusIpServerBase(int protocol);
    ~MbusIpServerBase() override;

    void close() override;
    bool isOpen() override { return listenSocket != Platform::Sockets::kInvalid; }

    // Binds and listens on address (dotted IPv4 or host name; empty or null: every local address)
    // and the port set before. 0 or an MbusResult.
    virtual int open(const char* address) = 0;
    int open() { return open(nullptr); }

    void setPort(std::uint16_t value) { port = value; }
    std::uint16_t getPort() const { return port; }

protected:
    std::uint16_t port = 502;
    Platform::Sockets::Handle listenSocket = Platform::Sockets::kInvalid;
};
