/*
 * Finds the channel thread that holds an item, device or session and hands it the request, and
 * checks names, ports and listeners across threads. The validate methods answer with a result
 * code, while the changing methods throw. Records for a save come from the live network or,
 * through getConfigEditing, from copies edited as if the change had been made. Deletion takes
 * steps: deleteNetworkItem marks, pruneDeleted unlinks what has drained, and a helper thread stops
 * the bodies while leaving_ keeps their channels reserved. The list is used without a lock, so
 * calls belong on the service thread.
 */
#include "model/ApiResult.h"
#include "modbus/ThreadList.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "foundation/ServiceLog.h"
#include "foundation/VLCommon.h"
#include "model/ConfigConversions.h"
#include "model/NetworkStatus.h"
#include "model/TagConfig.h"
#include "platform/FreeMemory.h"

namespace Mbus::Slave::ThreadList {

namespace HTTPMessage = Common::JSONObject::HTTPMessage;

namespace {

// 0, 24 or 25: whether two channels of threads would take the same listener or port. Channels of
// different types are never compared.
int channelClash(const HTTPMessage::Channel& a, const HTTPMessage::Channel& b) {
    // The types must match before the variants are read: std::get on the wrong alternative throws.
    const ChannelType type = HTTPMessage::getChannelType(a);
    if (type != HTTPMessage::getChannelType(b)) {
        return HTTPMessage::ApiCode::ok;
    }
    if (type == ChannelType::tcp) {
        const auto& x = std::get<HTTPMessage::ChannelTCP>(a);
        const auto& y = std::get<HTTPMessage::ChannelTCP>(b);
        // Both parts must match: one address with ports 502 and 503 gives two listeners and no
        // clash, while the same address and port gives 24.
        return VL::equalsIgnoreCase(x.ipAddress, y.ipAddress) && x.port == y.port ? HTTPMessage::ApiCode::addressInUse : HTTPMessage::ApiCode::ok;
    }
    if (isSerialChannelType(type)) {
        const auto& x = std::get<HTTPMessage::ChannelSerial>(a);
        const auto& y = std::get<HTTPMessage::ChannelSerial>(b);
        // Port names differ in case only by spelling, so "COM3" and "com3" count as one port and
        // give 25.
        return VL::equalsIgnoreCase(x.commPort, y.commPort) ? HTTPMessage::ApiCode::commPortInUse : HTTPMessage::ApiCode::ok;
    }
    // Reached by two channels of the same type that is neither TCP nor serial, such as two devices
    // behind gateways, which open nothing themselves.
    return HTTPMessage::ApiCode::ok;
}

// 0, 23, 24 or 25 for two items that would each have a thread of their own.
int itemClash(const HTTPMessage::NetworkItem& a, const HTTPMessage::NetworkItem& b) {
    // The name is compared first, so two items that share both name and port are reported with the
    // name's code and the port is not looked at.
    if (VL::equalsIgnoreCase(HTTPMessage::getName(a), HTTPMessage::getName(b))) {
        return HTTPMessage::ApiCode::nameInUse;
    }
    return channelClash(HTTPMessage::getChannel(a), HTTPMessage::getChannel(b));
}

bool isBehindGateway(const HTTPMessage::NetworkItem& item) {
    return HTTPMessage::getChannelType(item) == ChannelType::parentGateway;
}

// Callers check isBehindGateway first; for an item with a channel of its own std::get would throw.
int parentGatewayIdOf(const HTTPMessage::NetworkItem& item) {
    return std::get<HTTPMessage::ChannelParentGateway>(HTTPMessage::getChannel(item)).parentGatewayId;
}

std::string compactText(const boost::json::value& value) { return boost::json::serialize(value); }

// A record whose thread cannot be built is left out of the network, and so out of the next save:
// say which and why, or the project loses it without a trace.
void reportLeftOut(const Thread::Config& record, const char* reason) {
    // A record's item is either a gateway's or a device's configuration, so one test settles which
    // alternative is read for the name.
    const bool gateway = std::holds_alternative<Gateway::Config>(record.item);
    const std::string& name = gateway ? std::get<Gateway::Config>(record.item).name : std::get<Device::Config>(record.item).name;
    ServiceLog::report(std::string("Project: the ") + (gateway ? "gateway" : "device") + " \"" + name +
                       "\" cannot be built and is left out of the network: " + reason);
}

}  // namespace

// Builds the threads without starting them; startAll does that. One record that fails costs only
// itself, because a throwing emplace_back leaves the list as it was and the loop goes on.
ThreadList::ThreadList(const Thread::ConfigList& records, MbusSlaveServer::LogHook logCallback,
                       ServerQueue* serverQueue, std::chrono::milliseconds retryDelay)
    : logCallback_(logCallback), serverQueue_(serverQueue), retryDelay_(retryDelay) {
    // Set before the first thread is built, since each thread is handed the counter and may draw
    // identifiers from it. The hook captures this object, so the list must stay at its address for
    // as long as the counter is used.
    counter_.setInUse([this](int id) { return findThread(id).second != -1; });
    for (const Thread::Config& record : records) {
        try {
            threads_.emplace_back(record, logCallback_, serverQueue_, &counter_, retryDelay_);
        } catch (const std::exception& e) {
            reportLeftOut(record, e.what());
        } catch (...) {
            reportLeftOut(record, "unknown failure");
        }
    }
}

// The bodies and the helper threads must have ended before the members go, because the threads
// hold pointers to counter_.
ThreadList::~ThreadList() { stopAll(); }

void ThreadList::startAll() {
    for (Thread::Thread& thread : threads_) {
        // A thread whose item was dropped waits only for its removal; one that runs already (a
        // posted item) is left as it is.
        if (thread.hasItem() && !thread.isRunning()) {
            thread.start();
        }
    }
}

void ThreadList::stopAll() {
    // Also the threads that ended by themselves lose their run flag, so that no later change of
    // the network starts them again. Every body is asked to end before the first is waited for:
    // each may take up to one engine pass to notice, and a network of many channels would
    // otherwise pay that pass once per channel.
    for (Thread::Thread& thread : threads_) {
        // This pass only asks and does not wait; the waiting is left to stop() in the second loop.
        thread.requestStop();
    }
    for (Thread::Thread& thread : threads_) {
        thread.stop();
    }
    // The destructor of each future waits for its helper thread.
    leaving_.clear();
}

Thread::ConfigList ThreadList::getConfig() const {
    Thread::ConfigList configs;
    for (const Thread::Thread& thread : threads_) {
        // A thread marked for removal may serve on until its sessions drain, but it is already out
        // of the saved project.
        if (thread.hasItem() && !thread.getRemovalMark()) {
            configs.push_back(thread.getConfig());
        }
    }
    return configs;
}

// A linear search that returns the iterator with its position; position -1 goes with the end
// iterator, so callers test the number before they dereference.
ThreadList::Found ThreadList::findThread(int id) {
    int index = 0;
    for (auto it = threads_.begin(); it != threads_.end(); ++it, ++index) {
        if (it->holdsId(id)) {
            return {it, index};
        }
    }
    return {threads_.end(), -1};
}

ThreadList::Found ThreadList::findThreadBySession(Common::ConnectionId connection) {
    int index = 0;
    for (auto it = threads_.begin(); it != threads_.end(); ++it, ++index) {
        if (it->holdsSession(connection)) {
            return {it, index};
        }
    }
    return {threads_.end(), -1};
}

// Returns the first clash found, or ok. With skipSelf the thread that holds the identifier is
// passed over, so that an item being replaced may keep its own name and port; without it the
// identifier is ignored.
int ThreadList::checkNetworkItemUnique(const HTTPMessage::NetworkItem& item, bool skipSelf, int id) {
    // Such an item shares its gateway's channel, and its name and slave address are checked
    // against the gateway's other devices instead.
    if (isBehindGateway(item)) {
        return HTTPMessage::ApiCode::ok;
    }
    for (Thread::Thread& thread : threads_) {
        if (!thread.hasItem() || (skipSelf && thread.holdsId(id))) {
            continue;
        }
        // Asking for the thread's own item gives the name and channel of the single device or the
        // gateway, which are what a new thread could collide with.
        const int clash = itemClash(item, thread.getNetworkItem(thread.getItemId()));
        if (clash != HTTPMessage::ApiCode::ok) {
            return clash;
        }
    }
    // A deleted channel that is still stopping has its listener or port open.
    forgetStopped();
    // Only channels are compared here, not names: the name of a deleted item is free again as soon
    // as its thread has left threads_.
    for (const Leaving& leaving : leaving_) {
        for (const HTTPMessage::Channel& channel : leaving.channels) {
            if (const int clash = channelClash(HTTPMessage::getChannel(item), channel); clash != HTTPMessage::ApiCode::ok) {
                return clash;
            }
        }
    }
    return HTTPMessage::ApiCode::ok;
}

// Tells two failures apart: no thread knows the identifier, or a thread does but it belongs to a
// gateway, which has no registers or tags of its own.
int ThreadList::checkDeviceExists(int id) {
    if (findThread(id).second == -1) {
        return HTTPMessage::ApiCode::networkItemNotFound;
    }
    return findDeviceOrNull(id) ? HTTPMessage::ApiCode::ok : HTTPMessage::ApiCode::deviceIdNotFound;
}

// Null covers both an unknown identifier and that of a gateway. The pointer refers to the live
// device inside its thread, so it should not be kept across a change of the network.
Device::Device* ThreadList::findDeviceOrNull(int id) {
    const Found found = findThread(id);
    if (found.second == -1) {
        return nullptr;
    }
    Thread::Thread& thread = *found.first;
    if (Device::Device* device = thread.getSingleDevice()) {
        return device->id == id ? device : nullptr;
    }
    Gateway::Gateway* gateway = thread.getGateway();
    return gateway ? gateway->findDevice(id) : nullptr;
}

// The caller picks the error code for an unknown identifier, 47 or 62, so that each operation
// reports its own. The reference stays good until the thread is unlinked, as list nodes do not
// move.
Thread::Thread& ThreadList::threadOf(int id, int missingCode) {
    const Found found = findThread(id);
    if (found.second == -1) {
        throw ThreadListException(missingCode);
    }
    return *found.first;
}

std::string ThreadList::getNetworkStatus() {
    HTTPMessage::NetworkStatus status;
    for (Thread::Thread& thread : threads_) {
        if (!thread.hasItem()) {
            continue;
        }
        const Thread::ChannelStatus channelStatus = thread.getChannelStatus();
        // An error code outranks the run state: a thread that is still running but has a nonzero
        // channel code is shown as error, not as running.
        const HTTPMessage::ChannelStatus value = channelStatus.code != 0 ? HTTPMessage::ChannelStatus::error
                                                 : thread.isRunning()    ? HTTPMessage::ChannelStatus::running
                                                                         : HTTPMessage::ChannelStatus::notRunning;
        status.list.push_back(
            thread.getStatusNode(static_cast<int>(value), Thread::getChannelStatusText(channelStatus)));
    }
    return compactText(boost::json::value_from(status));
}

// Changes nothing, and stops at the first item that fails. Each item is checked against the live
// network and then against the items before it in the same request.
int ThreadList::validateItems(const HTTPMessage::NetworkItemList& posted) {
    const auto& items = posted.networkItemList;
    if (items.empty()) {
        return HTTPMessage::ApiCode::noDevices;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const HTTPMessage::NetworkItem& item = items[i];
        if (!isBehindGateway(item)) {
            if (const int clash = checkNetworkItemUnique(item, false, 0); clash != HTTPMessage::ApiCode::ok) {
                return clash;
            }
            // Looking only backwards covers each pair once: with three items the second meets the
            // first, and the third meets the first two.
            for (std::size_t j = 0; j < i; ++j) {
                if (!isBehindGateway(items[j])) {
                    if (const int clash = itemClash(item, items[j]); clash != HTTPMessage::ApiCode::ok) {
                        return clash;
                    }
                }
            }
            continue;
        }
        // Only devices sit behind a gateway: a gateway there would have no channel to open.
        if (!std::holds_alternative<HTTPMessage::NetworkItemDevice>(item)) {
            return HTTPMessage::ApiCode::bodyInvalid;
        }
        const int parentId = parentGatewayIdOf(item);
        // Only threads already in the network are searched, so a gateway posted in the same
        // request cannot be named as a parent.
        const Found found = findThread(parentId);
        if (found.second == -1) {
            return HTTPMessage::ApiCode::parentGatewayNotFound;
        }
        Thread::Thread& thread = *found.first;
        if (thread.getSingleDevice() != nullptr) {
            return HTTPMessage::ApiCode::parentIsSingleDevice;
        }
        Gateway::Gateway* gateway = thread.getGateway();
        // The parent must be the gateway itself, not one of the devices behind it.
        if (gateway == nullptr || gateway->id != parentId) {
            return HTTPMessage::ApiCode::parentGatewayNotFound;
        }
        const Device::Config device =
            HTTPMessage::toDeviceConfig(std::get<HTTPMessage::NetworkItemDevice>(item));
        {
            // The device list is read under the gateway's mutex because the body may be serving
            // it. The lock ends with this block, since the comparison with posted items touches no
            // shared state.
            std::lock_guard<std::mutex> lock(gateway->mutex);
            if (const int clash = gateway->checkDeviceUnique(device, false, 0); clash != HTTPMessage::ApiCode::ok) {
                return clash;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            // Devices behind different gateways are not compared, so slave address 1 may be posted
            // once for each of two gateways.
            if (isBehindGateway(items[j]) && parentGatewayIdOf(items[j]) == parentId) {
                const Device::Config earlier =
                    HTTPMessage::toDeviceConfig(std::get<HTTPMessage::NetworkItemDevice>(items[j]));
                // The gateway's own rule, so that no posted device is refused half-way through.
                if (const int clash = Gateway::deviceClash(earlier.name, earlier.slaveAddress, device);
                    clash != HTTPMessage::ApiCode::ok) {
                    return clash;
                }
            }
        }
    }
    return HTTPMessage::ApiCode::ok;
}

int ThreadList::validatePostNetworkItems(const HTTPMessage::NetworkItemList& items) {
    return validateItems(items);
}

void ThreadList::addNetworkItems(const HTTPMessage::NetworkItemList& items) {
    // Validates again rather than relying on an earlier validatePostNetworkItems, and turns each
    // code into an exception. An empty request returns quietly, and clashes of name, listener or
    // port share code 96 through the default branch.
    switch (validateItems(items)) {
        case HTTPMessage::ApiCode::ok:
            break;
        case HTTPMessage::ApiCode::noDevices:
            return;
        case HTTPMessage::ApiCode::bodyInvalid:
            throw Thread::Exception(101);
        case HTTPMessage::ApiCode::parentGatewayNotFound:
            throw ThreadListException(62);
        case HTTPMessage::ApiCode::parentIsSingleDevice:
            throw Thread::Exception(93);
        case HTTPMessage::ApiCode::slaveAddressInUseInGateway:
            throw Gateway::Exception(Gateway::kSlaveAddressInUse);
        default:
            throw ThreadListException(96);
    }
    // Every conversion is made before anything is added, so that a refused item adds nothing.
    std::vector<Thread::Config> threadConfigs;
    // Devices for existing gateways are kept apart from items that get a thread, each with its
    // parent's identifier, because the two are added in different ways.
    std::vector<std::pair<int, Device::Config>> devices;
    for (const HTTPMessage::NetworkItem& item : items.networkItemList) {
        if (isBehindGateway(item)) {
            devices.emplace_back(parentGatewayIdOf(item),
                                 HTTPMessage::toDeviceConfig(std::get<HTTPMessage::NetworkItemDevice>(item)));
        } else {
            threadConfigs.push_back(HTTPMessage::toThreadConfig(item));
        }
    }
    // New threads are built in a list of their own, so a constructor that throws destroys the ones
    // before it and leaves threads_ as it was.
    Threads added;
    for (const Thread::Config& config : threadConfigs) {
        added.emplace_back(config, logCallback_, serverQueue_, &counter_, retryDelay_);
    }
    for (const auto& [parentId, device] : devices) {
        threadOf(parentId, 62).addDevice(device);
    }
    // Bodies start only after all threads are built and the gateways have their new devices, so a
    // failure up to here leaves no new channel open.
    for (Thread::Thread& thread : added) {
        thread.start();
    }
    // Splicing relinks the nodes without copying or moving a Thread, so the running bodies keep
    // valid addresses. The new threads come last, the order getConfigAfterPost also gives.
    threads_.splice(threads_.end(), added);
}

std::string ThreadList::getNetworkItem(int id) {
    return compactText(boost::json::value_from(threadOf(id, 62).getNetworkItem(id)));
}

void ThreadList::putNetworkItem(int id, const HTTPMessage::NetworkItem& item) {
    Thread::Thread& thread = threadOf(id, 62);
    // The item's own thread is skipped, so keeping the same name or port is no clash. Any clash
    // with another thread is reported as 96, whatever the detailed code was.
    if (checkNetworkItemUnique(item, true, id) != HTTPMessage::ApiCode::ok) {
        throw ThreadListException(96);
    }
    thread.putNetworkItem(id, item);
}

// Only marks and prepares; the objects stay until pruneDeleted finds them drained. The connections
// that the device or gateway returns are passed on to the caller.
std::vector<Common::ConnectionId> ThreadList::deleteNetworkItem(int id) {
    Thread::Thread& thread = threadOf(id, 62);
    if (Device::Device* device = thread.getSingleDevice()) {
        thread.setRemovalMark();
        return device->prepareDeletion();
    }
    Gateway::Gateway* gateway = thread.getGateway();
    // The mark belongs to the whole thread, so it is set only when the gateway itself goes.
    // Deleting one device behind it leaves the gateway and its other devices in service.
    if (gateway->id == id) {
        thread.setRemovalMark();
    }
    return gateway->prepareDeletion(id);
}

std::string ThreadList::getModbusBlockList(int id) {
    return compactText(boost::json::value_from(threadOf(id, 62).getModbusBlockList(id)));
}

void ThreadList::putModbusBlockList(int id, const HTTPMessage::ModbusBlockList& blockList) {
    threadOf(id, 62).putModbusBlockList(id, blockList);
}

void ThreadList::putRegisterList(int id, const std::vector<HTTPMessage::RegisterList>& lists) {
    threadOf(id, 47).putRegisterList(id, lists);
}

std::string ThreadList::getTagConfigList(int id) {
    Thread::Thread& thread = threadOf(id, 62);
    HTTPMessage::TagConfigWithIDList list;
    // An identifier that names the gateway passes threadOf, and it is findDevice that then throws.
    list.tagConfigWithIDList = thread.findDevice(id).getTagConfigsWithId();
    return compactText(boost::json::value_from(list));
}

int ThreadList::validatePostTagConfigs(int id, const HTTPMessage::TagConfigList& tags) {
    if (const int exists = checkDeviceExists(id); exists != HTTPMessage::ApiCode::ok) {
        return exists;
    }
    // The pointer cannot be null here: checkDeviceExists has just made the same lookup, and
    // nothing changes the list in between. The other tag validators rely on this too.
    return findDeviceOrNull(id)->validatePostTagConfigs(tags);
}

void ThreadList::postTagConfigs(int id, const HTTPMessage::TagConfigList& tags) {
    // Does not run the validator itself, so a caller that wants a result code instead of an
    // exception must validate first.
    threadOf(id, 47).postTagConfigs(id, tags);
}

int ThreadList::validatePutTagConfigs(int id, const HTTPMessage::TagConfigWithIDList& tags) {
    if (const int exists = checkDeviceExists(id); exists != HTTPMessage::ApiCode::ok) {
        return exists;
    }
    return findDeviceOrNull(id)->validatePutTagConfigs(tags);
}

void ThreadList::putTagConfigs(int id, const HTTPMessage::TagConfigWithIDList& tags) {
    threadOf(id, 47).putTagConfigs(id, tags);
}

int ThreadList::validateDeleteTagConfigs(int id, const HTTPMessage::TagIdList& ids) {
    if (const int exists = checkDeviceExists(id); exists != HTTPMessage::ApiCode::ok) {
        return exists;
    }
    return findDeviceOrNull(id)->validateDeleteTagConfigs(ids);
}

void ThreadList::deleteTagConfigs(int id, const HTTPMessage::TagIdList& ids) {
    threadOf(id, 47).deleteTagConfigs(id, ids);
}

int ThreadList::validateTagValues(int id, const HTTPMessage::TagIDValuePairList& values) {
    if (const int exists = checkDeviceExists(id); exists != HTTPMessage::ApiCode::ok) {
        return exists;
    }
    return findDeviceOrNull(id)->validateTagValues(values);
}

void ThreadList::putTagValues(int id, const HTTPMessage::TagIDValuePairList& values) {
    threadOf(id, 47).putTagValues(id, values);
}

int ThreadList::validatePostNetworkItems(const Common::ReceiveItem::PostNetworkItems& request) {
    // This overload and the ones below only unpack a received request. The payload is dereferenced
    // unchecked, so it must be set before the request gets here.
    return validatePostNetworkItems(*request.payload);
}

void ThreadList::addNetworkItems(const Common::ReceiveItem::PostNetworkItems& request) {
    addNetworkItems(*request.payload);
}

void ThreadList::putNetworkItem(const Common::ReceiveItem::PutNetworkItem& request) {
    putNetworkItem(request.id, *request.payload);
}

void ThreadList::putModbusBlockList(const Common::ReceiveItem::PutModbusBlockList& request) {
    putModbusBlockList(request.id, *request.payload);
}

void ThreadList::putRegisterList(const Common::ReceiveItem::PutRegisterList& request) {
    putRegisterList(request.id, *request.payload);
}

int ThreadList::validatePostTagConfigs(const Common::ReceiveItem::PostTagConfigList& request) {
    return validatePostTagConfigs(request.id, *request.payload);
}

void ThreadList::postTagConfigs(const Common::ReceiveItem::PostTagConfigList& request) {
    postTagConfigs(request.id, *request.payload);
}

int ThreadList::validatePutTagConfigs(const Common::ReceiveItem::PutTagConfigList& request) {
    return validatePutTagConfigs(request.id, *request.payload);
}

void ThreadList::putTagConfigs(const Common::ReceiveItem::PutTagConfigList& request) {
    putTagConfigs(request.id, *request.payload);
}

int ThreadList::validateDeleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request) {
    return validateDeleteTagConfigs(request.id, *request.payload);
}

void ThreadList::deleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request) {
    deleteTagConfigs(request.id, *request.payload);
}

int ThreadList::validateTagValues(const Common::ReceiveItem::PutTagValueList& request) {
    return validateTagValues(request.id, *request.payload);
}

void ThreadList::putTagValues(const Common::ReceiveItem::PutTagValueList& request) {
    putTagValues(request.id, *request.payload);
}

void ThreadList::openRegisterListSession(int id, Common::ConnectionId connection) {
    threadOf(id, 47).openRegisterListSession(id, connection);
}

void ThreadList::openTagListSession(int id, Common::ConnectionId connection) {
    threadOf(id, 47).openTagListSession(id, connection);
}

void ThreadList::broadcastRegisterSnapshot(int id) { threadOf(id, 47).broadcastRegisterSnapshot(id); }

void ThreadList::broadcastTagSnapshot(int id) { threadOf(id, 47).broadcastTagSnapshot(id); }

void ThreadList::closeListSession(Common::ConnectionId connection) {
    // A closing connection brings no device identifier, so the thread is found by the session it
    // holds; code 30 says that no thread holds it.
    const Found found = findThreadBySession(connection);
    if (found.second == -1) {
        throw ThreadListException(30);
    }
    found.first->closeListSession(connection);
}

// True when the thread can be unlinked as a unit. It also prunes sessions along the way, so the
// answer may turn from false to true between calls.
bool ThreadList::goesWhole(Thread::Thread& thread) {
    if (!thread.getRemovalMark()) {
        return false;
    }
    if (Device::Device* device = thread.getSingleDevice()) {
        device->pruneSessions();
        return device->isDroppable();
    }
    Gateway::Gateway* gateway = thread.getGateway();
    // The removal mark alone is not enough for a gateway: its own deletion must be pending as
    // well. With no item left there is nothing to drain, and pruneDeleted removes such a thread in
    // its second pass.
    if (gateway == nullptr || !gateway->pendingDeletion) {
        return false;
    }
    // Starts as true, so a gateway without devices goes at once. The loop does not stop at the
    // first busy device, because every device should have its sessions pruned in this pass.
    bool drained = true;
    for (std::size_t i = 0; i < gateway->deviceCount(); ++i) {
        Device::Device* device = gateway->getDevice(static_cast<int>(i));
        device->pruneSessions();
        drained = device->isDroppable() && drained;
    }
    return drained;
}

// Takes the threads by value and so owns them. Destroying a thread waits for its body, and doing
// that on a helper keeps the service thread free.
void ThreadList::letGo(Threads threads) {
    if (threads.empty()) {
        return;
    }
    // Every body is asked to end before the helper waits for the first.
    Leaving leaving;
    for (Thread::Thread& thread : threads) {
        thread.requestStop();
        // The channel is copied now because the thread is about to move to the helper;
        // checkNetworkItemUnique needs it for as long as the port or listener may still be open.
        leaving.channels.push_back(thread.getChannel());
    }
    try {
        // The async launch policy is required: a deferred task would not run until someone waited
        // for it, and the bodies would not be joined in the background.
        leaving.stopped = std::async(std::launch::async, [stopping = std::move(threads)]() mutable { stopping.clear(); });
    } catch (const std::system_error&) {
        // No helper thread to be had: the threads went with the task that could not start, and so
        // stopped here, as they always could.
        return;
    }
    // Keeping the future matters, because the destructor of a future from std::async blocks until
    // the task ends; dropped here, it would make this call wait after all.
    leaving_.push_back(std::move(leaving));
}

void ThreadList::forgetStopped() {
    leaving_.remove_if([](const Leaving& leaving) {
        // A wait of zero seconds only polls. Once the task is ready the entry goes, and with it
        // the claim on its channels, so a new item may use them.
        return leaving.stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

bool ThreadList::pruneDeleted() {
    bool changed = false;
    forgetStopped();
    Threads gone;
    for (auto it = threads_.begin(); it != threads_.end();) {
        // Taken before the splice: afterwards the iterator belongs to the other list, and stepping
        // on from it would leave threads_.
        const auto next = std::next(it);
        if (goesWhole(*it)) {
            gone.splice(gone.end(), threads_, it);
            changed = true;
        } else {
            // The call stands on the left so that it runs for each remaining thread; with the
            // operands swapped, it would be skipped once something had changed.
            changed = it->pruneDeleted() || changed;
        }
        it = next;
    }
    // One call for all of them, so that several deleted channels wind down together behind a
    // single helper.
    letGo(std::move(gone));
    for (auto it = threads_.begin(); it != threads_.end();) {
        // Removes threads that dropped their item and have ended. One that still runs is left for
        // a later call, so the erase does not have to wait for a body.
        if (!it->isRunning() && !it->hasItem() && it->getRemovalMark()) {
            it = threads_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        Platform::returnFreeMemory();
    }
    return changed;
}

// Looks at threads_ alone; channels that a helper is still stopping do not count, as they need no
// further pruning of items.
bool ThreadList::awaitsReaping() const {
    for (const Thread::Thread& thread : threads_) {
        if (thread.awaitsReaping()) {
            return true;
        }
    }
    return false;
}

// The records after a change, for the save that comes before it.

namespace {

// The place of device `id` among the records of its gateway, which leave deleted devices out;
// none for the gateway itself and for a deleted device.
std::optional<std::size_t> recordIndexOf(const Gateway::Gateway& gateway, int id) {
    std::size_t index = 0;
    for (const Device::Device& device : gateway.devices) {
        // Deleted devices are passed over without counting, to match a record that omits them.
        // With devices 5 (deleted), 6 and 7, device 7 has index 1 and device 5 has none.
        if (device.isDeleted()) {
            continue;
        }
        if (device.id == id) {
            return index;
        }
        ++index;
    }
    return std::nullopt;
}

// The record of device `id` within the record of its thread; null when no device of the thread
// has a record of that identifier.
Device::Config* deviceRecordOf(const Thread::Thread& thread, Thread::Config& record, int id) {
    // The live thread tells where the device sits, and the returned pointer leads into the record.
    // It holds only until the record's device vector is changed.
    if (const Device::Device* device = thread.getSingleDevice()) {
        return device->id == id ? &std::get<Device::Config>(record.item) : nullptr;
    }
    const Gateway::Gateway* gateway = thread.getGateway();
    const std::optional<std::size_t> index = gateway ? recordIndexOf(*gateway, id) : std::nullopt;
    return index ? &std::get<Gateway::Config>(record.item).devices.at(*index) : nullptr;
}

}  // namespace

// Works on a copy of each record, so the network stays untouched if the save fails. The edit may
// alter the copy, or return false to leave the thread out; threads that getConfig omits are not
// offered to it.
Thread::ConfigList ThreadList::getConfigEditing(const RecordEdit& edit) {
    Thread::ConfigList configs;
    for (Thread::Thread& thread : threads_) {
        if (!thread.hasItem() || thread.getRemovalMark()) {
            continue;
        }
        Thread::Config record = thread.getConfig();
        if (edit(thread, record)) {
            configs.push_back(std::move(record));
        }
    }
    return configs;
}

Thread::ConfigList ThreadList::getConfigAfterPost(const HTTPMessage::NetworkItemList& items) {
    // In the order addNetworkItems adds them: devices at the end of their gateways, new threads at
    // the end of the list.
    const auto& posted = items.networkItemList;
    Thread::ConfigList configs = getConfigEditing([&posted](Thread::Thread& thread, Thread::Config& record) {
        if (const Gateway::Gateway* gateway = thread.getGateway()) {
            for (const HTTPMessage::NetworkItem& item : posted) {
                // A device joins only the record of the gateway it names, in posted order. Parents
                // are not validated here, so a device whose parent is not found is simply absent
                // from the result.
                if (isBehindGateway(item) && parentGatewayIdOf(item) == gateway->id) {
                    std::get<Gateway::Config>(record.item)
                        .devices.push_back(HTTPMessage::toDeviceConfig(std::get<HTTPMessage::NetworkItemDevice>(item)));
                }
            }
        }
        return true;
    });
    for (const HTTPMessage::NetworkItem& item : posted) {
        if (!isBehindGateway(item)) {
            configs.push_back(HTTPMessage::toThreadConfig(item));
        }
    }
    return configs;
}

Thread::ConfigList ThreadList::getConfigAfterPut(int id, const HTTPMessage::NetworkItem& item) {
    return getConfigEditing([id, &item](Thread::Thread& thread, Thread::Config& record) {
        if (!thread.holdsId(id)) {
            return true;
        }
        // The thread's own item brings its channel with it.
        if (thread.getItemId() == id) {
            record.channel = HTTPMessage::getChannel(item);
        }
        if (const Gateway::Gateway* gateway = thread.getGateway(); gateway && gateway->id == id) {
            // Replacing a gateway changes its name, and its channel above, but keeps the devices
            // already in the record.
            std::get<Gateway::Config>(record.item).name = HTTPMessage::getName(item);
        } else if (Device::Config* device = deviceRecordOf(thread, record, id)) {
            *device = thread.findDevice(id).getConfigAfterPut(item);
        }
        return true;
    });
}

Thread::ConfigList ThreadList::getConfigAfterDelete(int id) {
    return getConfigEditing([id](Thread::Thread& thread, Thread::Config& record) {
        if (!thread.holdsId(id)) {
            return true;
        }
        // The thread's own item goes with its whole record, a gateway's device with its own.
        if (thread.getItemId() == id) {
            return false;
        }
        // A thread that holds the identifier without it being its own item must hold a gateway, so
        // the pointer can be dereferenced. A device already deleted has no index, and the record
        // stays as it is.
        if (const std::optional<std::size_t> index = recordIndexOf(*thread.getGateway(), id)) {
            auto& devices = std::get<Gateway::Config>(record.item).devices;
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        return true;
    });
}

Thread::ConfigList ThreadList::getConfigAfterDeviceChange(int id, const DeviceRecordChange& change) {
    return getConfigEditing([id, &change](Thread::Thread& thread, Thread::Config& record) {
        if (thread.holdsId(id)) {
            // Null when the identifier is the gateway's own, and then no record changes. Otherwise
            // the callback gets the live device to read from and the copied record to alter.
            if (Device::Config* device = deviceRecordOf(thread, record, id)) {
                change(thread.findDevice(id), *device);
            }
        }
        return true;
    });
}

}  // namespace Mbus::Slave::ThreadList
