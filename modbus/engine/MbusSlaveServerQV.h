#pragma once

#include <cstdint>
#include <utility>

#include "modbus/engine/MbusSlaveProtocolQVException.h"
#include "modbus/engine/MbusSlaveServer.h"
#include "platform/TickCount.h"

// The one interface through which a channel thread drives any of the three Modbus engines:
// engine results become exceptions of the wrapper's own class.
class MbusSlaveServerQV {
public:
    static constexpr std::uint32_t kMaxMasterTimeout = 100000;  // ms

    MbusSlaveServerQV() = default;
    MbusSlaveServerQV(const MbusSlaveServerQV&) = delete;
    MbusSlaveServerQV& operator=(const MbusSlaveServerQV&) = delete;
    virtual ~MbusSlaveServerQV() = default;

    // A non-zero engine result throws the wrapper's exception with that kitResult.
    virtual void registerDataTable(int slaveAddress, MbusDataTableInterface* table) = 0;
    // One pass; a non-zero result throws. Exceptions of a data table or the log hook pass unchanged.
    virtual void serveOnce() = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    // A request was served within the master time-out in force then; false after close.
    virtual bool hasRecentContact() = 0;
    virtual void setLogHook(MbusSlaveServer::LogHook hook) = 0;
    // See MbusSlaveServer::setWakeEvent.
    virtual void setWakeEvent(const Platform::WakeEvent* event) = 0;
    // More than kMaxMasterTimeout throws with kitResult 1.
    virtual void setMasterTimeout(std::uint32_t milliseconds) = 0;
    virtual int getMasterTimeout() = 0;
    virtual void enableDropExceptionReplies() = 0;
    virtual void disableDropExceptionReplies() = 0;
    virtual int getReceivedCount() = 0;
    virtual void resetReceivedCount() = 0;
    virtual int getAnsweredCount() = 0;
    virtual void resetAnsweredCount() = 0;
};

// The interface implemented over one embedded engine of class Engine, throwing Exception.
// Each concrete wrapper derives from it and names its engine and exception.
template <typename Engine, typename Exception>
class MbusSlaveServerQVWith : public MbusSlaveServerQV {
public:
    template <typename... Args>
    explicit MbusSlaveServerQVWith(Args&&... engineArguments) : server(std::forward<Args>(engineArguments)...) {}

    void registerDataTable(int slaveAddress, MbusDataTableInterface* table) override {
        check(server.registerDataTable(slaveAddress, table));
    }
    void serveOnce() override { check(server.serveOnce()); }
    void close() override { server.close(); }
    bool isOpen() override { return server.isOpen(); }
    bool hasRecentContact() override {
        return Platform::tickCount() - server.getLastContactTick() < server.getLastContactTimeout();
    }
    void setLogHook(MbusSlaveServer::LogHook hook) override { server.setLogHook(hook); }
    void setWakeEvent(const Platform::WakeEvent* event) override { server.setWakeEvent(event); }
    void setMasterTimeout(std::uint32_t milliseconds) override {
        if (milliseconds > kMaxMasterTimeout) throw Exception(MbusResult::kIllegalArgument);
        server.setMasterTimeout(static_cast<int>(milliseconds));
    }
    int getMasterTimeout() override { return server.getMasterTimeout(); }
    void enableDropExceptionReplies() override { server.setDropExceptionReplies(1); }
    void disableDropExceptionReplies() override { server.setDropExceptionReplies(0); }
    int getReceivedCount() override { return server.getReceivedCount(); }
    void resetReceivedCount() override { server.resetReceivedCount(); }
    int getAnsweredCount() override { return server.getAnsweredCount(); }
    void resetAnsweredCount() override { server.resetAnsweredCount(); }

    // The embedded engine, for what lies outside the interface: port, open, open state.
    Engine& engine() { return server; }
    const Engine& engine() const { return server; }

protected:
    static void check(int result) {
        if (result != MbusResult::kSuccess) throw Exception(result);
    }

    Engine server;
};
