/*
 * Runs one Modbus channel for a single device or for a gateway with its devices, and passes
 * requests on to them. The base thread works through the nested Engine: open builds a new server
 * for the channel type and registers the devices with it by pointer, and serveOnce makes one pass.
 * Because of those pointers a device may be destroyed only after serving has ended, an order that
 * pruneDeleted and dropItem keep. Once dropItem has run, the thread holds no item, so methods try
 * the single device, then the gateway, and need an answer for neither.
 */
#include "modbus/Thread.h"

#include <mutex>
#include <string>
#include <utility>

#include "modbus/engine/MbusAsciiSlaveProtocolQV.h"
#include "modbus/engine/MbusRtuSlaveProtocolQV.h"
#include "modbus/engine/MbusSlaveProtocolQVException.h"
#include "modbus/engine/MbusSlaveServerQV.h"
#include "modbus/engine/MbusTcpSlaveProtocolQV.h"

namespace Mbus::Slave::Thread {

namespace HTTPMessage = Common::JSONObject::HTTPMessage;

namespace {

constexpr int kAllSlaveAddresses = -1;

// Calls `use` with the device of the identifier, under the lock of the thread's gateway when it
// has one.
template <class Use>
void withDevice(Thread& thread, int id, Use use) {
    // The lookup and the callback both run with the gateway's mutex held, so neither may lock it
    // again: std::mutex is not recursive. A single device is reached without a lock here.
    if (Gateway::Gateway* gateway = thread.getGateway()) {
        std::lock_guard<std::mutex> lock(gateway->mutex);
        use(thread.findDevice(id));
        return;
    }
    use(thread.findDevice(id));
}

}  // namespace

// The channel's Modbus engine: a fresh wrapper for every attempt to open, with the data tables
// of what the thread holds at that moment.
class Thread::Engine : public ChannelEngine {
public:
    explicit Engine(Thread& thread) : thread_(thread) {}

    int open() override {
        try {
            openServer();
            return 0;
        } catch (const MbusSlaveProtocolQVException& e) {
            // An engine failure, also of a derived type, becomes a result code; an exception of
            // another type goes on to the caller.
            return e.kitResult;
        }
    }

    int serveOnce() override {
        try {
            // The masters of a pass have their replies before the service thread is woken for
            // the sessions that watch their writes.
            Device::MemoryUpdate::NoticeBatch notices;
            // Must follow an open that created server_; isOpen and close also work without one.
            server_->serveOnce();
            notices.flush();
            return 0;
        } catch (const MbusSlaveProtocolQVException& e) {
            return e.kitResult;
        }
    }

    bool isOpen() const override { return server_ && server_->isOpen(); }

    void close() override {
        if (server_) {
            server_->close();
        }
    }

    // Unlike close, which keeps the wrapper, this destroys it, and with it the registrations of
    // the devices.
    void release() override { server_.reset(); }

private:
    void openServer() {
        // Read anew at each open, so a channel replaced by putNetworkItem takes effect with the
        // next one.
        const HTTPMessage::Channel& channel = thread_.channel_;
        const ChannelType type = HTTPMessage::getChannelType(channel);
        if (type == ChannelType::tcp) {
            const auto& tcp = std::get<HTTPMessage::ChannelTCP>(channel);
            openWith<MbusTcpSlaveProtocolQV, MbusTcpSlaveProtocolQVException>([&tcp](auto& engine) {
                engine.setPort(tcp.port);
                return engine.open(tcp.ipAddress.c_str());
            });
            return;
        }
        if (isSerialChannelType(type)) {
            openSerialServer(std::get<HTTPMessage::ChannelSerial>(channel));
            return;
        }
        throw Exception(82);
    }

    void openSerialServer(const HTTPMessage::ChannelSerial& serial) {
        // A serial channel takes its framing, ASCII or RTU, from the protocol of its one device. A
        // gateway has no single device, so it ends in code 91 here.
        const Device::Device* device = thread_.getSingleDevice();
        if (device == nullptr) {
            throw Exception(91);
        }
        // The configured name is already the narrow (UTF-8) path that the wide open would convert
        // back to, so it goes to the narrow open unchanged.
        const auto open = [&serial](auto& engine) {
            return engine.open(serial.commPort.c_str(), serial.baudRate, serial.dataBits, serial.stopBits,
                               serial.parity);
        };
        const DeviceProtocol protocol = device->protocol;
        if (protocol == DeviceProtocol::modbusASCII) {
            openWith<MbusAsciiSlaveProtocolQV, MbusAsciiSlaveProtocolQVException>(open);
        } else if (protocol == DeviceProtocol::modbusRTU) {
            openWith<MbusRtuSlaveProtocolQV, MbusRtuSlaveProtocolQVException>(open);
        } else {
            throw Exception(81);
        }
    }

    // The one way every channel type builds its wrapper: the old one goes first, so that its port
    // is free; the new one holds the thread's data tables and log hook before `open` is called on
    // its engine.
    template <class Wrapper, class Failure, class Open>
    void openWith(const Open& open) {
        server_.reset();
        auto server = std::make_unique<Wrapper>();
        registerDataTables(*server, server->engine().isOpen());
        server->setLogHook(thread_.logHook_);
        server->setWakeEvent(thread_.wakeEvent());
        // Kept in its concrete type, because server_ knows only the base class while the open
        // callback needs this wrapper's engine. Moving the unique_ptr does not move the object, so
        // the reference stays valid.
        Wrapper& wrapper = *server;
        // Stored before the open, so a failed open leaves its wrapper in server_ until the next
        // attempt or release. If the registration above throws, server_ stays empty.
        server_ = std::move(server);
        const int result = open(wrapper.engine());
        if (result != 0) {
            throw Failure(result);
        }
    }

    void registerDataTables(MbusSlaveServerQV& server, bool open) {
        if (open) {
            throw Exception(4);
        }
        if (Gateway::Gateway* gateway = thread_.getGateway()) {
            for (int i = 0;; ++i) {
                {
                    // The lock covers only the count and is released before getDevice is called.
                    // The break ends the for loop, not just this block.
                    std::lock_guard<std::mutex> lock(gateway->mutex);
                    if (static_cast<std::size_t>(i) >= gateway->deviceCount()) {
                        break;
                    }
                }
                Device::Device* device = gateway->getDevice(i);
                // Each device of a gateway answers to its own slave address. The server is given a
                // plain pointer, so the device must stay in place for as long as the server may
                // use it.
                server.registerDataTable(device->slaveAddress, device);
            }
            return;
        }
        Device::Device* device = thread_.getSingleDevice();
        if (device == nullptr) {
            return;
        }
        switch (device->protocol) {
            case DeviceProtocol::modbusASCII:
            case DeviceProtocol::modbusRTU:
                server.registerDataTable(device->slaveAddress, device);
                break;
            case DeviceProtocol::modbusTCP:
                // Every unit identifier reaches the single device of a TCP channel.
                server.registerDataTable(kAllSlaveAddresses, device);
                break;
            default:
                throw Exception(90);
        }
    }

    Thread& thread_;
    std::unique_ptr<MbusSlaveServerQV> server_;
};

Thread::Thread(const Config& config, MbusSlaveServer::LogHook logHook, ServerQueue* serverQueue,
               IdCounter* counter, std::chrono::milliseconds retryDelay)
    : ChannelThread(serverQueue, nullptr, retryDelay), channel_(config.channel), logHook_(logHook) {
    if (HTTPMessage::getChannelType(channel_) == ChannelType::parentGateway) {
        throw Exception(101);
    }
    if (std::holds_alternative<Device::Config>(config.item)) {
        const auto& device = std::get<Device::Config>(config.item);
        if (device.type != NetworkItemType::device) {
            throw Exception(89);
        }
        // Drawn only after the type test, so that a refused configuration uses up no identifier.
        const int id = counter->next();
        item_ = std::make_unique<Item>(std::in_place_index<0>, id, device, serverQueue);
    } else {
        const auto& gateway = std::get<Gateway::Config>(config.item);
        if (gateway.type != NetworkItemType::gateway) {
            throw Exception(89);
        }
        item_ = std::make_unique<Item>(std::in_place_index<1>, gateway, serverQueue, counter);
    }
    setReportId(getItemId());
    // The base was constructed with no engine, since Engine keeps a reference to this object and
    // reads its channel and item. It is set last, when both exist.
    setEngine(std::make_unique<Engine>(*this));
}

Thread::~Thread() {
    // The body reaches the item and the channel; both go before the base.
    halt();
}

bool Thread::holdsGateway() const { return item_ && item_->index() == 1; }

Device::Device* Thread::getSingleDevice() { return item_ ? std::get_if<0>(item_.get()) : nullptr; }
Gateway::Gateway* Thread::getGateway() { return item_ ? std::get_if<1>(item_.get()) : nullptr; }
const Device::Device* Thread::getSingleDevice() const {
    return item_ ? std::get_if<0>(item_.get()) : nullptr;
}
const Gateway::Gateway* Thread::getGateway() const {
    return item_ ? std::get_if<1>(item_.get()) : nullptr;
}

// Gives -1 once dropItem has taken the item away.
int Thread::getItemId() const {
    if (const Device::Device* device = getSingleDevice()) {
        return device->id;
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        return gateway->id;
    }
    return -1;
}

bool Thread::holdsId(int id) const {
    if (const Device::Device* device = getSingleDevice()) {
        return device->id == id;
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        return gateway->id == id || gateway->hasDevice(id);
    }
    return false;
}

bool Thread::holdsSession(Common::ConnectionId connection) const {
    if (const Device::Device* device = getSingleDevice()) {
        return device->hasSession(connection);
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        for (const Device::Device& device : gateway->devices) {
            if (device.hasSession(connection)) {
                return true;
            }
        }
    }
    return false;
}

// A single device is returned whatever the id; only a gateway looks the id up. A caller that needs
// the id to match must ask holdsId, which compares it in both cases.
Device::Device& Thread::findDevice(int id) {
    if (Device::Device* device = getSingleDevice()) {
        return *device;
    }
    if (Gateway::Gateway* gateway = getGateway()) {
        if (Device::Device* device = gateway->findDevice(id)) {
            return *device;
        }
    }
    throw Gateway::Exception(Gateway::kNoDeviceWithId);
}

HTTPMessage::NetworkItem Thread::getNetworkItem(int id) const {
    if (const Device::Device* device = getSingleDevice()) {
        return device->getNetworkItem(channel_);
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        return gateway->getNetworkItem(id, channel_);
    }
    throw Gateway::Exception(Gateway::kNoDeviceWithId);
}

// Without an item this returns an empty node, where getNetworkItem throws.
HTTPMessage::NetworkStatusNode Thread::getStatusNode(int status, const std::string& text) const {
    if (const Device::Device* device = getSingleDevice()) {
        return device->getStatusNode(status, text);
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        return gateway->getStatusNode(status, text);
    }
    return HTTPMessage::NetworkStatusNode{};
}

Config Thread::getConfig() const {
    Config config;
    config.channel = channel_;
    if (const Device::Device* device = getSingleDevice()) {
        config.assignItem(device->getConfig());
    } else if (const Gateway::Gateway* gateway = getGateway()) {
        config.assignItem(gateway->getConfig());
    }
    return config;
}

HTTPMessage::ModbusBlockList Thread::getModbusBlockList(int id) { return findDevice(id).getModbusBlockList(); }

void Thread::putModbusBlockList(int id, const HTTPMessage::ModbusBlockList& blockList) {
    // Goes through reconfigure, as putNetworkItem and addDevice do; the register and tag edits
    // below call the device directly.
    reconfigure([&] { findDevice(id).putModbusBlockList(blockList); });
}

void Thread::putRegisterList(int id, const std::vector<HTTPMessage::RegisterList>& lists) {
    findDevice(id).putRegisterList(lists);
}

void Thread::postTagConfigs(int id, const HTTPMessage::TagConfigList& tags) { findDevice(id).postTagConfigs(tags); }

void Thread::putTagConfigs(int id, const HTTPMessage::TagConfigWithIDList& tags) {
    findDevice(id).putTagConfigs(tags);
}

void Thread::deleteTagConfigs(int id, const HTTPMessage::TagIdList& ids) { findDevice(id).deleteTagConfigs(ids); }

void Thread::putTagValues(int id, const HTTPMessage::TagIDValuePairList& values) {
    findDevice(id).putTagValues(values);
}

void Thread::openRegisterListSession(int id, Common::ConnectionId connection) {
    withDevice(*this, id, [connection](Device::Device& device) { device.openRegisterListSession(connection); });
}

void Thread::openTagListSession(int id, Common::ConnectionId connection) {
    findDevice(id).openTagListSession(connection);
}

void Thread::broadcastRegisterSnapshot(int id) {
    withDevice(*this, id, [](Device::Device& device) { device.broadcastRegisterSnapshot(); });
}

void Thread::broadcastTagSnapshot(int id) {
    withDevice(*this, id, [](Device::Device& device) { device.broadcastTagSnapshot(); });
}

void Thread::closeListSession(Common::ConnectionId connection) {
    if (Device::Device* device = getSingleDevice()) {
        // The session is only marked here; a later pruneDeleted has the device prune its sessions.
        if (!device->markSessionPendingDeletion(connection)) {
            throw Device::Exception(30);
        }
        return;
    }
    if (Gateway::Gateway* gateway = getGateway()) {
        std::lock_guard<std::mutex> lock(gateway->mutex);
        for (Device::Device& device : gateway->devices) {
            if (device.markSessionPendingDeletion(connection)) {
                return;
            }
        }
        throw Gateway::Exception(30);
    }
    throw Device::Exception(30);
}

void Thread::putNetworkItem(int id, const HTTPMessage::NetworkItem& item) {
    // True for the single device or the gateway itself. With a gateway 10 that has a device 11, a
    // change to 11 goes to the gateway and leaves channel_ alone, while a change to 10 replaces
    // channel_ too. The refusal of a parentGateway channel likewise concerns only the thread's own
    // item.
    const bool ownItem = getItemId() == id;
    const HTTPMessage::Channel channel = HTTPMessage::getChannel(item);
    // A thread serves a channel of its own; its item cannot move behind a gateway.
    if (ownItem && HTTPMessage::getChannelType(channel) == ChannelType::parentGateway) {
        throw Exception(101);
    }
    reconfigure([&] {
        if (Gateway::Gateway* gateway = getGateway()) {
            gateway->putNetworkItem(id, item);
        } else if (Device::Device* device = getSingleDevice()) {
            device->putNetworkItem(item);
        }
        // The channel changes last, so that a refused item leaves the thread on its old channel.
        if (ownItem) {
            channel_ = channel;
        }
    });
}

void Thread::addDevice(const Device::Config& device) {
    Gateway::Gateway* gateway = getGateway();
    if (gateway == nullptr) {
        throw Exception(93);
    }
    reconfigure([&] { gateway->addDevice(device); });
}

// Returns true when a device or the whole item was dropped. Sessions are pruned on devices that
// stay as well, without affecting the result.
bool Thread::pruneDeleted() {
    if (Device::Device* device = getSingleDevice()) {
        device->pruneSessions();
        if (!device->isDroppable()) {
            return false;
        }
        dropItem();
        return true;
    }
    Gateway::Gateway* gateway = getGateway();
    if (gateway == nullptr) {
        return false;
    }
    // Taken before the halt in the loop, because the restart at the end depends on whether the
    // thread ran until then.
    const bool ran = isRunning();
    bool erased = false;
    // A device that moves up into an erased place is looked at by the next reaping.
    for (std::size_t i = 0; i < gateway->deviceCount(); ++i) {
        Device::Device* device = gateway->getDevice(static_cast<int>(i));
        device->pruneSessions();
        if (device->isDroppable()) {
            // The engine serves the device through a pointer: it must not run while it goes.
            halt();
            // With devices A, B and C, of which A and B can go, index 0 erases A and B moves to 0;
            // index 1 then looks at C, and B waits for the next call.
            gateway->eraseDevice(i);
            erased = true;
        }
    }
    // Tested after the loop, whose erasures may just have emptied the gateway. Returning here also
    // skips the restart, as nothing is left to serve.
    if (gateway->pendingDeletion && gateway->deviceCount() == 0) {
        dropItem();
        return true;
    }
    // The server was built with pointers to the devices as they were before the erasure, so the
    // channel is released even if the thread does not start again.
    if (erased) {
        // Rebuilt for the devices that remain.
        releaseChannel();
        // Starts again only if the thread ran before and its run flag is still set.
        if (ran && getRunFlag()) {
            start();
        }
    }
    return erased;
}

// Tells, without changing anything, whether pruneDeleted may have work. True does not promise a
// removal: a gateway marked for deletion gives true even while it still has devices that cannot go
// yet.
bool Thread::awaitsReaping() const {
    if (removalMark_) {
        return true;
    }
    if (const Device::Device* device = getSingleDevice()) {
        return device->awaitsReaping();
    }
    if (const Gateway::Gateway* gateway = getGateway()) {
        if (gateway->pendingDeletion) {
            return true;
        }
        std::lock_guard<std::mutex> lock(gateway->mutex);
        for (const Device::Device& device : gateway->devices) {
            if (device.awaitsReaping()) {
                return true;
            }
        }
    }
    return false;
}

void Thread::dropItem() {
    // Serving ends first, then the channel is released and the item goes last, because the server
    // holds pointers to devices inside the item. Afterwards getSingleDevice and getGateway return
    // null.
    stop();
    releaseChannel();
    item_.reset();
}

void Thread::resume() {
    // Released whether or not the thread starts again, so that nothing built for the former
    // channel or devices is kept.
    releaseChannel();
    if (getRunFlag()) {
        start();
    }
}

}  // namespace Mbus::Slave::Thread
