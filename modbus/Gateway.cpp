/*
 * Keeps the devices behind one gateway channel and routes each request by item identifier: the
 * gateway's own identifier selects the gateway, another one selects a device. The constructor and
 * later additions both go through addDevice, which, like putNetworkItem, refuses a slave address
 * that a different device holds. validatePutDevice reports a clash as an API code without changing
 * anything, while putNetworkItem throws. Deletion has two separate steps: prepareDeletion marks
 * the item and returns its connection identifiers, and eraseDevice destroys a device.
 */
#include "model/ApiResult.h"
#include "modbus/Gateway.h"

#include <iterator>

#include "foundation/Messages.h"
#include "foundation/ServiceLog.h"
#include "foundation/VLCommon.h"
#include "model/ConfigConversions.h"

namespace Mbus::Slave::Gateway {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
const char* const kParentInError = "Parent gateway modbus channel in error.";

void reportLeftOut(const std::string& gateway, const std::string& device, const char* reason) {
    ServiceLog::report("Project: the device \"" + device + "\" of the gateway \"" + gateway +
                       "\" cannot be built and is left out of the network: " + reason);
}
}  // namespace

// The name is tested first, so it decides the answer when both clash: "Pump" at address 5 against
// a record "pump" at address 5 gives the name code, not the address code.
int deviceClash(const std::string& name, std::int32_t slaveAddress, const Device::Config& config) {
    if (VL::equalsIgnoreCase(name, config.name)) {
        return HM::ApiCode::nameInUseInGateway;
    }
    // The same rule as addDevice and putNetworkItem.
    if (slaveAddress == config.slaveAddress) {
        return HM::ApiCode::slaveAddressInUseInGateway;
    }
    return HM::ApiCode::ok;
}

Exception::Exception(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

// The gateway draws its identifier before its devices draw theirs: from a counter standing at 1
// with nothing in use, the gateway gets 1 and its devices 2, 3 and so on. idCounter is
// dereferenced here, so it must not be null.
Gateway::Gateway(const Config& config, Device::MemoryUpdate::ServerQueue* serverQueue, IdCounter* idCounter)
    : name(config.name), protocol(config.protocol), serverQueue(serverQueue), idCounter(idCounter), id(idCounter->next()) {
    for (const Device::Config& device : config.devices) {
        // A device that cannot be built is left out, and so out of the next save; the gateway
        // serves the others.
        try {
            // Of two records with the same slave address the first in the list wins, since the
            // second finds the address taken and throws. Names are not compared here;
            // checkDeviceUnique does that.
            addDevice(device);
        } catch (const std::exception& e) {
            reportLeftOut(name, device.name, e.what());
        } catch (...) {
            reportLeftOut(name, device.name, "unknown failure");
        }
    }
}

// Takes no lock itself, because addDevice calls it with the mutex held and a std::mutex cannot be
// locked twice by one thread.
bool Gateway::slaveAddressInUse(std::int32_t slaveAddress, const Device::Device* except) const {
    for (const Device::Device& device : devices) {
        // The exception is recognised by its place in memory, so a device being edited may keep
        // its own slave address.
        if (&device != except && device.slaveAddress == slaveAddress) {
            return true;
        }
    }
    return false;
}

void Gateway::addDevice(const Device::Config& config) {
    // Held over both the test and the insertion, so that two simultaneous additions cannot both
    // find the address free.
    std::lock_guard<std::mutex> lock(mutex);
    if (slaveAddressInUse(config.slaveAddress, nullptr)) {
        throw Exception(kSlaveAddressInUse);
    }
    // The device is built directly in its list node. If its constructor throws, the list is left
    // as it was, though the identifier has been drawn.
    devices.emplace_back(idCounter->next(), config, serverQueue);
}

Device::Device* Gateway::getDevice(int index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
        throw Exception(kDeviceIndexOutOfBounds);
    }
    // Walks the list from the front, so the cost grows with the index. The pointer outlives the
    // lock and stays valid until that device is erased.
    return &*std::next(devices.begin(), index);
}

std::size_t Gateway::deviceCount() const { return devices.size(); }

bool Gateway::hasDevice(std::int32_t deviceId) const { return findDevice(deviceId) != nullptr; }

Device::Device* Gateway::findDevice(std::int32_t deviceId) {
    // Casting the const away is allowed because this overload runs only on a non-const gateway,
    // whose devices are not const either.
    return const_cast<Device::Device*>(static_cast<const Gateway*>(this)->findDevice(deviceId));
}

const Device::Device* Gateway::findDevice(std::int32_t deviceId) const {
    for (const Device::Device& device : devices) {
        if (device.id == deviceId) {
            return &device;
        }
    }
    return nullptr;
}

// Takes a position, not an identifier, and later devices move down by one position. The erased
// device is destroyed, so pointers to it must be gone by then.
void Gateway::eraseDevice(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= devices.size()) {
        throw Exception(kDeviceIndexOutOfBounds);
    }
    devices.erase(std::next(devices.begin(), static_cast<std::ptrdiff_t>(index)));
}

int Gateway::checkDeviceUnique(const Device::Config& config, bool skip, std::int32_t skipId) const {
    for (const Device::Device& device : devices) {
        // An edited device is already in the list and would clash with its own name or address if
        // it were not passed over.
        if (skip && device.id == skipId) {
            continue;
        }
        if (const int clash = deviceClash(device.name, device.slaveAddress, config); clash != HM::ApiCode::ok) {
            return clash;
        }
    }
    return HM::ApiCode::ok;
}

int Gateway::validatePutDevice(std::int32_t deviceId, const HM::NetworkItem& item) const {
    // Must come before the std::get below, which throws when the item holds a gateway.
    if (HM::isGateway(item)) {
        return HM::ApiCode::ok;
    }
    if (!hasDevice(deviceId)) {
        return HM::ApiCode::deviceIdNotFound;
    }
    return checkDeviceUnique(HM::toDeviceConfig(std::get<HM::NetworkItemDevice>(item)), true, deviceId);
}

HM::NetworkItem Gateway::getNetworkItem(std::int32_t itemId, const HM::Channel& channel) const {
    if (itemId == id) {
        // Two item types exist, one for each protocol pair; a protocol other than ASCII is
        // reported as RTU.
        if (protocol == GatewayProtocol::MBTCP_MBASCII) {
            HM::NetworkItemGatewayMBTCP_MBASCII gateway;
            gateway.name = name;
            gateway.channel = channel;
            return HM::NetworkItem(HM::NetworkItemGateway(gateway));
        }
        HM::NetworkItemGatewayMBTCP_MBRTU gateway;
        gateway.name = name;
        gateway.channel = channel;
        return HM::NetworkItem(HM::NetworkItemGateway(gateway));
    }
    const Device::Device* device = findDevice(itemId);
    if (device == nullptr) {
        throw Exception(kNoDeviceWithId);
    }
    // A device has no channel of its own, so its item names the gateway as parent, and the channel
    // argument is used only for the gateway's own item.
    HM::ChannelParentGateway parent;
    parent.parentGatewayId = id;
    return device->getNetworkItem(HM::Channel(parent));
}

void Gateway::putNetworkItem(std::int32_t itemId, const HM::NetworkItem& item) {
    if (HM::isGateway(item)) {
        if (itemId != id) {
            throw Exception(kNotTheGateway);
        }
        // Only the name is taken over; the gateway keeps its protocol, and a channel in the item
        // is not applied here.
        name = HM::getName(item);
        return;
    }
    Device::Device* device = findDevice(itemId);
    if (device == nullptr) {
        throw Exception(kNoDeviceWithId);
    }
    const Device::Config config = HM::toDeviceConfig(std::get<HM::NetworkItemDevice>(item));
    // Tested before the device is touched, so a refused edit leaves it unchanged.
    if (slaveAddressInUse(config.slaveAddress, device)) {
        throw Exception(kSlaveAddressInUse);
    }
    device->putNetworkItem(item);
}

std::vector<Common::ConnectionId> Gateway::prepareDeletion(std::int32_t itemId) {
    if (itemId != id) {
        Device::Device* device = findDevice(itemId);
        if (device == nullptr) {
            throw Exception(kDeviceNotInList);
        }
        return device->prepareDeletion();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Deleting the gateway takes all its devices along: each is marked too, and their connection
    // identifiers are joined into one list. Nothing is removed from the list of devices here.
    pendingDeletion = true;
    std::vector<Common::ConnectionId> ids;
    for (Device::Device& device : devices) {
        const std::vector<Common::ConnectionId> deviceIds = device.prepareDeletion();
        ids.insert(ids.end(), deviceIds.begin(), deviceIds.end());
    }
    return ids;
}

HM::NetworkStatusNode Gateway::getStatusNode(std::int32_t status, const std::string& text) const {
    HM::NetworkStatusNode node;
    node.id = id;
    node.name = name;
    node.typeProtocol = HM::NetworkStatusGatewayTypeProtocol{NetworkItemType::gateway, protocol};
    node.channelStatus = status;
    node.channelStatusDescription = text;
    // The devices take over the gateway's status number, but on an error they show a fixed
    // sentence pointing to the parent instead of the gateway's own error text.
    const std::string childText =
        status == static_cast<std::int32_t>(HM::ChannelStatus::error) ? std::string(kParentInError) : text;
    for (const Device::Device& device : devices) {
        node.childrenComponents.push_back(device.getStatusNode(status, childText));
    }
    return node;
}

Config Gateway::getConfig() const {
    Config config;
    config.type = NetworkItemType::gateway;
    config.name = name;
    config.protocol = protocol;
    for (const Device::Device& device : devices) {
        // A deleted device serves on only until its sessions drain; the project has lost it.
        if (!device.isDeleted()) {
            config.devices.push_back(device.getConfig());
        }
    }
    return config;
}

}  // namespace Mbus::Slave::Gateway
