#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ConnectionId.h"
#include "foundation/QuorvaneSDKException.h"
#include "model/GatewayConfig.h"
#include "model/NetworkItem.h"
#include "model/NetworkStatus.h"
#include "modbus/Device.h"
#include "modbus/IdCounter.h"
#include "modbus/MemoryUpdate.h"
#include "modbus/ThreadAnnotations.h"

namespace Mbus::Slave::Gateway {

// Codes of the gateway's exceptions.
inline constexpr int kDeviceNotInList = 25;
inline constexpr int kNoDeviceWithId = 33;
inline constexpr int kDeviceIndexOutOfBounds = 50;
inline constexpr int kSlaveAddressInUse = 54;
inline constexpr int kNotTheGateway = 61;

class Exception : public QuorvaneSDKException {
public:
    explicit Exception(int code);
    using QuorvaneSDKException::QuorvaneSDKException;
};

// API result 0, 27 (the names are equal ignoring case) or 26 (the slave addresses are equal): the
// rule by which a device of `name` at `slaveAddress` keeps `config` out of its gateway. The engine
// serves each slave address of a gateway once, whatever the protocols of its devices.
int deviceClash(const std::string& name, std::int32_t slaveAddress, const Device::Config& config);

// A Modbus TCP gateway to ASCII or RTU devices: one channel, several devices told apart by their
// slave addresses. No two of its devices ever share a slave address.
class Gateway {
public:
    Gateway(const Config& config, Device::MemoryUpdate::ServerQueue* serverQueue, IdCounter* idCounter);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Code 54 when a device of the gateway already has the record's slave address.
    void addDevice(const Device::Config& config);
    Device::Device* getDevice(int index);
    std::size_t deviceCount() const;
    bool hasDevice(std::int32_t id) const;
    // The device with the identifier, or null.
    Device::Device* findDevice(std::int32_t id);
    // Removes the device at that position; the others keep their places in memory.
    void eraseDevice(std::size_t index);

    // API result 0, 27 (name in use, ignoring case) or 26 (slave address in use).
    int checkDeviceUnique(const Device::Config& config, bool skip, std::int32_t skipId) const;
    int validatePutDevice(std::int32_t id, const Common::JSONObject::HTTPMessage::NetworkItem& item) const;
    Common::JSONObject::HTTPMessage::NetworkItem getNetworkItem(std::int32_t id,
                                                                const Common::JSONObject::HTTPMessage::Channel& channel) const;
    void putNetworkItem(std::int32_t id, const Common::JSONObject::HTTPMessage::NetworkItem& item);
    int validatePutDevice(const Common::ReceiveItem::PutNetworkItem& request) const {
        return validatePutDevice(request.id, *request.payload);
    }
    void putNetworkItem(const Common::ReceiveItem::PutNetworkItem& request) { putNetworkItem(request.id, *request.payload); }
    std::vector<Common::ConnectionId> prepareDeletion(std::int32_t id);
    Common::JSONObject::HTTPMessage::NetworkStatusNode getStatusNode(std::int32_t status, const std::string& text) const;
    // The gateway and its devices as the project keeps them: deleted devices are left out.
    Config getConfig() const;

    std::string name;
    GatewayProtocol protocol;
    // A list, so that adding or erasing a device never moves another: the engine keeps pointers
    // to them, and each keeps its own sessions.
    std::list<Device::Device> devices QV_GUARDED_BY(mutex);
    mutable std::mutex mutex;
    Device::MemoryUpdate::ServerQueue* serverQueue;
    IdCounter* idCounter;
    std::int32_t id;
    bool pendingDeletion = false;

private:
    const Device::Device* findDevice(std::int32_t id) const;
    bool slaveAddressInUse(std::int32_t slaveAddress, const Device::Device* except) const;
};

}  // namespace Mbus::Slave::Gateway
