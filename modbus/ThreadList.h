#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ConnectionId.h"
#include "modbus/IdCounter.h"
#include "modbus/Thread.h"
#include "modbus/ThreadListException.h"
#include "modbus/engine/MbusSlaveServer.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "model/ThreadConfig.h"
#include "web/ReceiveItem.h"

namespace Mbus::Slave::ThreadList {

// The simulated network: the channel threads in network order, and the one entry through which
// the service thread reads and changes them. Every operation runs on the service thread.
class ThreadList {
public:
    using Threads = std::list<Thread::Thread>;
    using ServerQueue = Thread::ChannelThread::ServerQueue;
    // The first thread, in list order, that matches, and its index; (end, -1) when none does.
    using Found = std::pair<Threads::iterator, int>;

    // One thread per record that can be built, none started. The retry delay is that of every
    // channel thread of the list.
    ThreadList(const Thread::ConfigList& records, MbusSlaveServer::LogHook logCallback,
               ServerQueue* serverQueue,
               std::chrono::milliseconds retryDelay = Thread::ChannelThread::kRetryDelay);
    ThreadList(const ThreadList&) = delete;
    ThreadList& operator=(const ThreadList&) = delete;
    ~ThreadList();

    void startAll();
    // Stops every thread, and waits for the threads of deleted items that are still stopping.
    void stopAll();
    // The records of the network as the project keeps them: an item that was deleted, and serves
    // on only until its sessions drain, is left out.
    Thread::ConfigList getConfig() const;

    Found findThread(int id);
    Found findThreadBySession(Common::ConnectionId connection);
    // 0, or the API code of the first clash with the network: 23 name, 24 TCP address and port,
    // 25 serial port. With skipSelf, the thread that holds `id` is left out.
    int checkNetworkItemUnique(const Common::JSONObject::HTTPMessage::NetworkItem& item, bool skipSelf, int id);
    // 10 when no thread holds the identifier, 6 when it is not a device's, 0 otherwise.
    int checkDeviceExists(int id);
    // The device with the identifier in the thread that holds it; null when the identifier is
    // held by no thread or is not a device's.
    Device::Device* findDeviceOrNull(int id);

    std::string getNetworkStatus();

    // Request bodies come already parsed; "id" is the identifier of the request path.
    int validatePostNetworkItems(const Common::JSONObject::HTTPMessage::NetworkItemList& items);
    // Adds every posted item or, when one of them is refused, none.
    void addNetworkItems(const Common::JSONObject::HTTPMessage::NetworkItemList& items);
    std::string getNetworkItem(int id);
    void putNetworkItem(int id, const Common::JSONObject::HTTPMessage::NetworkItem& item);
    std::vector<Common::ConnectionId> deleteNetworkItem(int id);

    std::string getModbusBlockList(int id);
    void putModbusBlockList(int id, const Common::JSONObject::HTTPMessage::ModbusBlockList& blockList);
    void putRegisterList(int id, const std::vector<Common::JSONObject::HTTPMessage::RegisterList>& lists);

    std::string getTagConfigList(int id);
    int validatePostTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigList& tags);
    void postTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigList& tags);
    int validatePutTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigWithIDList& tags);
    void putTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagConfigWithIDList& tags);
    int validateDeleteTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagIdList& ids);
    void deleteTagConfigs(int id, const Common::JSONObject::HTTPMessage::TagIdList& ids);
    int validateTagValues(int id, const Common::JSONObject::HTTPMessage::TagIDValuePairList& values);
    void putTagValues(int id, const Common::JSONObject::HTTPMessage::TagIDValuePairList& values);

    // The same operations for the request objects that carry the identifiers and bodies.
    int validatePostNetworkItems(const Common::ReceiveItem::PostNetworkItems& request);
    void addNetworkItems(const Common::ReceiveItem::PostNetworkItems& request);
    void putNetworkItem(const Common::ReceiveItem::PutNetworkItem& request);
    void putModbusBlockList(const Common::ReceiveItem::PutModbusBlockList& request);
    void putRegisterList(const Common::ReceiveItem::PutRegisterList& request);
    int validatePostTagConfigs(const Common::ReceiveItem::PostTagConfigList& request);
    void postTagConfigs(const Common::ReceiveItem::PostTagConfigList& request);
    int validatePutTagConfigs(const Common::ReceiveItem::PutTagConfigList& request);
    void putTagConfigs(const Common::ReceiveItem::PutTagConfigList& request);
    int validateDeleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request);
    void deleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request);
    int validateTagValues(const Common::ReceiveItem::PutTagValueList& request);
    void putTagValues(const Common::ReceiveItem::PutTagValueList& request);

    void openRegisterListSession(int id, Common::ConnectionId connection);
    void openTagListSession(int id, Common::ConnectionId connection);
    void broadcastRegisterSnapshot(int id);
    void broadcastTagSnapshot(int id);
    void closeListSession(Common::ConnectionId connection);

    // The reaping step: drops deleted devices and items whose sessions have drained, then removes
    // the threads left without an item that were marked for removal. True when anything went.
    // A thread whose whole item went leaves the list at once; it stops together with the others
    // that leave with it, on a helper thread, so that the service thread never waits for an
    // engine pass of a deleted channel. Its listener or port counts as taken until it has stopped.
    bool pruneDeleted();
    // True while anything waits for pruneDeleted: a deleted item or device, or a closed session.
    bool awaitsReaping() const;

    Threads& getThreads() { return threads_; }
    IdCounter& getIdCounter() { return counter_; }

    // The records that getConfig will give once a change is made, worked out without making it:
    // the project is saved with them first, so that a change whose save fails changes nothing.
    Thread::ConfigList getConfigAfterPost(const Common::JSONObject::HTTPMessage::NetworkItemList& items);
    Thread::ConfigList getConfigAfterPut(int id, const Common::JSONObject::HTTPMessage::NetworkItem& item);
    Thread::ConfigList getConfigAfterDelete(int id);
    // The change of device `id` is given the device and its record, to shape the record.
    using DeviceRecordChange = std::function<void(Device::Device& device, Device::Config& record)>;
    Thread::ConfigList getConfigAfterDeviceChange(int id, const DeviceRecordChange& change);

private:
    // getConfig with each record handed to `edit` first, beside its thread; false leaves it out.
    using RecordEdit = std::function<bool(Thread::Thread& thread, Thread::Config& record)>;
    Thread::ConfigList getConfigEditing(const RecordEdit& edit);

    // Threads that left the list and are stopping on a helper thread, with the channels they
    // hold until then.
    struct Leaving {
        std::vector<Common::JSONObject::HTTPMessage::Channel> channels;
        std::future<void> stopped;
    };

    // True when the thread's item is deleted whole and its sessions have drained.
    static bool goesWhole(Thread::Thread& thread);
    // Hands the threads to a helper thread that stops them together and destroys them.
    void letGo(Threads threads);
    // Forgets the threads that have stopped since.
    void forgetStopped();

    // The outcome of checking a posted list against the network and against itself.
    int validateItems(const Common::JSONObject::HTTPMessage::NetworkItemList& items);
    Thread::Thread& threadOf(int id, int missingCode);

    MbusSlaveServer::LogHook logCallback_;
    ServerQueue* serverQueue_;
    std::chrono::milliseconds retryDelay_;
    // Before the threads: their items draw from it while they are built.
    IdCounter counter_;
    Threads threads_;
    std::list<Leaving> leaving_;
};

}  // namespace Mbus::Slave::ThreadList
