#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ConnectionId.h"
#include "foundation/QuorvaneSDKException.h"
#include "model/DeviceConfig.h"
#include "model/ModbusBlockList.h"
#include "model/NetworkItem.h"
#include "model/NetworkStatus.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "modbus/ByteOrderTable.h"
#include "modbus/Mapping.h"
#include "modbus/MemoryUpdate.h"
#include "modbus/RegisterMemory.h"
#include "modbus/Tag.h"
#include "modbus/TagList.h"
#include "modbus/ThreadAnnotations.h"
#include "modbus/engine/MbusDataTableInterface.h"
#include "web/ReceiveItem.h"

namespace Mbus::Slave::Device {

class Exception : public QuorvaneSDKException {
public:
    explicit Exception(int code);
    using QuorvaneSDKException::QuorvaneSDKException;
};

// The identity a device reports to masters.
extern const std::string vendorName;
extern const std::string productName;
extern const std::string vendorUrl;
std::string getProductVersionText();

// One simulated Modbus slave: a register memory laid out by its address mapping, served to the
// engine as a data table, with tags kept in step with every write and live sessions fed with
// every change.
//
// Lock order, on every path: memoryMutex, writeMutex, then the session list's mutex; the tag
// list's counter, the sessions' and the queues' mutexes come after those.
class Device : public MbusDataTableInterface {
public:
    // One pending write in expanded bytes.
    struct WriteEntry {
        std::int32_t address;
        RegisterType registerType;
        std::vector<std::uint8_t> bytes;
    };

    Device(std::int32_t id, const Config& config, MemoryUpdate::ServerQueue* serverQueue);
    ~Device() override = default;
    // The engine and the sessions hold on to a device by its address, so it never moves.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Memory in expanded bytes: one byte per bit address, two raw bytes per register. A range
    // that no single stretch of memory holds throws Mapping::Exception code 0.
    void readMemory(RegisterType registerType, std::int32_t address, std::int64_t count, std::uint8_t* out);
    void writeMemory(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data);
    std::shared_ptr<MemoryUpdate::RegisterData> buildRegisterData(RegisterType registerType, std::int32_t address,
                                                                  std::int64_t count, bool post);
    std::vector<WriteEntry> registerListsToEntries(const std::vector<Common::JSONObject::HTTPMessage::RegisterList>& lists) const;
    void writeRegisterRuns(const std::vector<WriteEntry>& entries);
    static void packBits(const std::uint8_t* bits, int count, std::uint8_t* out, int capacity);

    static std::vector<std::uint8_t> encodeValueBytes(const ByteOrderTable& table, Tag::DataType dataType,
                                                      const Common::JSONObject::HTTPMessage::TypedValue& value);
    static std::vector<std::uint8_t> encodeValueBits(const ByteOrderTable& table, Tag::DataType dataType,
                                                     const Common::JSONObject::HTTPMessage::TypedValue& value);
    std::vector<WriteEntry> tagValuesToEntries(
        const std::vector<std::pair<std::int32_t, Common::JSONObject::HTTPMessage::TypedValue>>& pairs) const;

    // The engine's data-table operations.
    int readHoldingRegisters(int startRef, std::uint8_t values[], int count) override;
    int writeHoldingRegisters(int startRef, const std::uint8_t values[], int count) override;
    int readInputRegisters(int startRef, std::uint8_t values[], int count) override;
    int readCoils(int startRef, std::uint8_t bits[], int count) override;
    int writeCoils(int startRef, const std::uint8_t bits[], int count) override;
    int readDiscreteInputs(int startRef, std::uint8_t bits[], int count) override;
    std::uint8_t readExceptionStatus() override;
    int reportServerId(char buffer[], int maxLength) override;
    int getRunIndicator() override;
    int readDeviceIdentificationObject(int objectId, char buffer[], int maxLength) override;
    void onMasterTimeout() override {}
    bool watchesMasterTimeout() const override { return false; }
    void beginAccess() override {}
    void endAccess() override {}

    // Live sessions.
    void openRegisterListSession(Common::ConnectionId connectionId);
    void openTagListSession(Common::ConnectionId connectionId);
    void broadcastRegisterSnapshot();
    void broadcastTagSnapshot();
    // Reads each listed tag back from memory and reports it; the caller holds both mutexes.
    void broadcastTagValues(bool refresh, std::vector<std::int32_t> ids);
    std::vector<Common::ConnectionId> prepareDeletion();
    void pruneSessions();
    std::string popSessionTransaction(Common::ConnectionId sessionId);
    // Every update queued for the session, in order: what one server task sends.
    std::vector<std::string> popSessionTransactions(Common::ConnectionId sessionId);
    void sendSessionKeepAlive();
    bool markSessionPendingDeletion(Common::ConnectionId sessionId);
    bool hasSession(Common::ConnectionId sessionId) const;
    std::size_t sessionCount() const;
    bool isDeleted() const;
    // Deleted, its session list marked and emptied: the channel may drop it.
    bool isDroppable() const;
    // Deleted, or holding a closed session: the reaping has something to do here.
    bool awaitsReaping() const;

    // REST operations, on the service thread.
    Common::JSONObject::HTTPMessage::NetworkStatusNode getStatusNode(std::int32_t code, const std::string& text) const;
    Common::JSONObject::HTTPMessage::ModbusBlockList getModbusBlockList() const;
    void putModbusBlockList(const Common::JSONObject::HTTPMessage::ModbusBlockList& blockList);
    void putRegisterList(const std::vector<Common::JSONObject::HTTPMessage::RegisterList>& lists);
    std::vector<Common::JSONObject::HTTPMessage::TagConfigWithID> getTagConfigsWithId() const;
    int validatePostTagConfigs(const Common::JSONObject::HTTPMessage::TagConfigList& posted) const;
    void postTagConfigs(const Common::JSONObject::HTTPMessage::TagConfigList& posted);
    int validatePutTagConfigs(const Common::JSONObject::HTTPMessage::TagConfigWithIDList& changed) const;
    void putTagConfigs(const Common::JSONObject::HTTPMessage::TagConfigWithIDList& changed);
    int validateDeleteTagConfigs(const Common::JSONObject::HTTPMessage::TagIdList& ids) const;
    void deleteTagConfigs(const Common::JSONObject::HTTPMessage::TagIdList& ids);
    int validateTagValues(const Common::JSONObject::HTTPMessage::TagIDValuePairList& values) const;
    void putTagValues(const Common::JSONObject::HTTPMessage::TagIDValuePairList& values);
    Common::JSONObject::HTTPMessage::NetworkItem getNetworkItem(const Common::JSONObject::HTTPMessage::Channel& channel) const;
    void putNetworkItem(const Common::JSONObject::HTTPMessage::NetworkItem& item);
    Config getConfig() const;

    // The records that a change would leave, worked out without making it, so that the project
    // can be saved with them before the device takes the change.
    Config getConfigAfterPut(const Common::JSONObject::HTTPMessage::NetworkItem& item) const;
    std::vector<Tag::Config> getTagConfigsAfterPost(const Common::JSONObject::HTTPMessage::TagConfigList& posted) const;
    std::vector<Tag::Config> getTagConfigsAfterPut(const Common::JSONObject::HTTPMessage::TagConfigWithIDList& changed) const;
    std::vector<Tag::Config> getTagConfigsAfterDelete(const Common::JSONObject::HTTPMessage::TagIdList& ids) const;

    // The same operations on the request objects that carry their bodies.
    void putModbusBlockList(const Common::ReceiveItem::PutModbusBlockList& request) { putModbusBlockList(*request.payload); }
    void putRegisterList(const Common::ReceiveItem::PutRegisterList& request) { putRegisterList(*request.payload); }
    int validatePostTagConfigs(const Common::ReceiveItem::PostTagConfigList& request) const {
        return validatePostTagConfigs(*request.payload);
    }
    void postTagConfigs(const Common::ReceiveItem::PostTagConfigList& request) { postTagConfigs(*request.payload); }
    int validatePutTagConfigs(const Common::ReceiveItem::PutTagConfigList& request) const {
        return validatePutTagConfigs(*request.payload);
    }
    void putTagConfigs(const Common::ReceiveItem::PutTagConfigList& request) { putTagConfigs(*request.payload); }
    int validateDeleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request) const {
        return validateDeleteTagConfigs(*request.payload);
    }
    void deleteTagConfigs(const Common::ReceiveItem::DeleteTagConfigList& request) { deleteTagConfigs(*request.payload); }
    int validateTagValues(const Common::ReceiveItem::PutTagValueList& request) const { return validateTagValues(*request.payload); }
    void putTagValues(const Common::ReceiveItem::PutTagValueList& request) { putTagValues(*request.payload); }
    void putNetworkItem(const Common::ReceiveItem::PutNetworkItem& request) { putNetworkItem(*request.payload); }

    std::int32_t address(int startRef) const { return registerAddressOffset == 0 ? startRef - 1 : startRef; }

    std::string name;
    DeviceProtocol protocol;
    std::int32_t slaveAddress;
    std::int32_t registerAddressOffset;
    const std::shared_ptr<Mapping::Mapping> mapping;
    RegisterMemory memory QV_GUARDED_BY(memoryMutex);
    mutable std::recursive_mutex memoryMutex QV_ACQUIRED_BEFORE(writeMutex);
    MemoryUpdate::ServerQueue* const serverQueue;
    TagList tags QV_GUARDED_BY(writeMutex);
    mutable std::mutex writeMutex;
    MemoryUpdate::SessionList sessions;
    ByteOrderTable integerByteOrder;
    ByteOrderTable floatByteOrder;
    const std::int32_t id;

private:
    // One run of values per block, as a register-list session is first sent them.
    std::vector<std::shared_ptr<MemoryUpdate::RegisterData>> registerSnapshot();

    // The register snapshot of the memory as it is, made at most once for each state of the
    // memory and shared as text by every session that opens meanwhile; emptied by every change
    // of the memory, of its layout or of the byte order its values are shown in.
    std::vector<std::shared_ptr<MemoryUpdate::Data>> sessionSnapshot_ QV_GUARDED_BY(memoryMutex);

    mutable std::mutex deletedMutex_;
    bool deleted_ QV_GUARDED_BY(deletedMutex_) = false;
};

}  // namespace Mbus::Slave::Device
