#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include "foundation/ConnectionId.h"
#include "modbus/ChannelThread.h"
#include "modbus/Device.h"
#include "modbus/Gateway.h"
#include "modbus/IdCounter.h"
#include "modbus/ThreadException.h"
#include "modbus/engine/MbusSlaveServer.h"
#include "model/ModbusBlockList.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "model/NetworkItem.h"
#include "model/NetworkStatus.h"
#include "model/ThreadConfig.h"

namespace Mbus::Slave::Thread {

// One channel of the simulated network: a serial port with one device, or a TCP listener with one
// device or one gateway of devices, served on a thread of its own.
//
// Everything but the body runs on the service thread. What the engine serves (the item, the
// channel, a gateway's devices, a device's blocks) changes only while the body does not run.
class Thread : public ChannelThread {
public:
    using Item = std::variant<Device::Device, Gateway::Gateway>;

    Thread(const Config& config, MbusSlaveServer::LogHook logHook, ServerQueue* serverQueue,
           IdCounter* counter, std::chrono::milliseconds retryDelay = kRetryDelay);
    ~Thread() override;

    bool hasItem() const { return item_ != nullptr; }
    bool holdsGateway() const;
    // The single device or the gateway; null when the thread holds the other kind or nothing.
    Device::Device* getSingleDevice();
    Gateway::Gateway* getGateway();
    const Device::Device* getSingleDevice() const;
    const Gateway::Gateway* getGateway() const;
    // The identifier of the single device or of the gateway; -1 once the item has been dropped.
    int getItemId() const;
    // True when the single device, the gateway or one of the gateway's devices has the identifier.
    bool holdsId(int id) const;
    bool holdsSession(Common::ConnectionId connection) const;

    const Common::JSONObject::HTTPMessage::Channel& getChannel() const { return channel_; }
    bool getRemovalMark() const { return removalMark_; }
    void setRemovalMark() { removalMark_ = true; }

    // The device with the identifier: the single device, or the gateway's device (Gateway code 33
    // when it has none).
    Device::Device& findDevice(int id);

    Common::JSONObject::HTTPMessage::NetworkItem getNetworkItem(int id) const;
    Common::JSONObject::HTTPMessage::NetworkStatusNode getStatusNode(int status, const std::string& text) const;
    Config getConfig() const;

    Common::JSONObject::HTTPMessage::ModbusBlockList getModbusBlockList(int id);
    void putModbusBlockList(int id, const Common::JSONObject::HTTPMessage::ModbusBlockList& blockList);
    void putRegisterList(int id, const std::vector<Common::JSONObject::HTTPMessage::RegisterList>& lists);
    void postTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigList& tags);
    void putTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigWithIDList& tags);
    void deleteTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagIdList& ids);
    void putTagValues(int id, const Common::JSONObject::HTTPMessage::TagIDValuePairList& values);
    void openRegisterListSession(int id, Common::ConnectionId connection);
    void openTagListSession(int id, Common::ConnectionId connection);
    void broadcastRegisterSnapshot(int id);
    void broadcastTagSnapshot(int id);
    void closeListSession(Common::ConnectionId connection);

    // Replaces the item with the identifier (the thread's own item, or a device of its gateway);
    // the thread's own item brings its channel with it.
    void putNetworkItem(int id, const Common::JSONObject::HTTPMessage::NetworkItem& item);
    // Adds a device behind the gateway; code 93 when the thread holds a single device.
    void addDevice(const Device::Config& device);
    // Drops deleted devices whose sessions have drained, and the item once it is gone whole;
    // true when something was dropped.
    bool pruneDeleted();
    // True while the thread, its item or one of its devices waits for pruneDeleted.
    bool awaitsReaping() const;

    // Halts the body, applies the change and releases the engine, so that the next start builds it
    // for what the thread serves now; then starts the body again when its run flag is set. A
    // change that throws restarts the thread all the same before the exception goes on.
    template <typename Change>
    void reconfigure(Change&& change);

private:
    class Engine;

    // Releases the engine and starts the body again when the run flag is set.
    void resume();
    // Stops the thread for good and drops what it served; the list removes it later.
    void dropItem();

    std::unique_ptr<Item> item_;
    Common::JSONObject::HTTPMessage::Channel channel_;
    MbusSlaveServer::LogHook logHook_;
    bool removalMark_ = false;
};

template <typename Change>
void Thread::reconfigure(Change&& change) {
    halt();
    try {
        change();
    } catch (...) {
        resume();
        throw;
    }
    resume();
}

}  // namespace Mbus::Slave::Thread
