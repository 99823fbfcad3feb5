// The device's operations for the service thread: block list, register and tag writes, tag
// configuration, network item, configuration record and live sessions.

#include "model/ApiResult.h"
#include "model/ConfigConversions.h"
#include "modbus/Device.h"

namespace Mbus::Slave::Device {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
// Thrown for a network item that describes a gateway, both by putNetworkItem and by
// getConfigAfterPut, so the trial run refuses what the change itself refuses.
constexpr int kNotADevice = 84;
}  // namespace

// Returns at least one run even without blocks. Two callers rely on this:
// broadcastRegisterSnapshot takes the front run unchecked, and openRegisterListSession reads an
// empty cache as not built yet.
std::vector<std::shared_ptr<MemoryUpdate::RegisterData>> Device::registerSnapshot() {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::vector<std::shared_ptr<MemoryUpdate::RegisterData>> runs;
    if (mapping->blocks.empty()) {
        // With no blocks there is nothing to read, so a run without values stands in for the
        // snapshot.
        runs.push_back(std::make_shared<MemoryUpdate::RegisterData>(true, 0, Mapping::toInt(RegisterType::inputRegister)));
    }
    for (std::size_t i = 0; i < mapping->blocks.size(); ++i) {
        const Mapping::Block block = mapping->blockAt(i);
        // The count is in expanded bytes, not registers: a block of 10 holding registers at two
        // bytes each asks for 20, a block of 10 coils for 10. The cast comes before the
        // multiplication so that the product is worked out in 64 bits.
        runs.push_back(buildRegisterData(block.registerType, block.startAddress,
                                         static_cast<std::int64_t>(mapping->expandedWidth(i)) * block.numberOfRegisters, true));
    }
    return runs;
}

void Device::openRegisterListSession(Common::ConnectionId connectionId) {
    // Held from the snapshot until the session has its copy. A memory write in between would be
    // missing from the snapshot and would not reach the new session either.
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    if (sessionSnapshot_.empty()) {
        std::vector<std::shared_ptr<MemoryUpdate::Data>> texts;
        for (const std::shared_ptr<MemoryUpdate::RegisterData>& run : registerSnapshot()) {
            texts.push_back(std::make_shared<MemoryUpdate::SharedText>(*run));
        }
        // Filled in one step after all runs are turned into text, so an exception on the way
        // leaves the cache empty and not half built. The session is created only afterwards, so
        // such a failure leaves no session behind.
        sessionSnapshot_.swap(texts);
    }
    const std::shared_ptr<MemoryUpdate::Session> session = sessions.create(connectionId, MemoryUpdate::kRegisterListSession);
    for (const std::shared_ptr<MemoryUpdate::Data>& text : sessionSnapshot_) {
        // Each session gets its own transaction around the shared text, so the text is made once
        // however many sessions open.
        session->push(serverQueue, id, std::make_shared<MemoryUpdate::Transaction>(text));
    }
}

void Device::openTagListSession(Common::ConnectionId connectionId) {
    // Covers both the creation and the snapshot, so no tag change can fall between them. The
    // memory mutex is not needed, as the values come from the tag list and not from the register
    // memory.
    std::lock_guard<std::mutex> writeLock(writeMutex);
    const std::shared_ptr<MemoryUpdate::Session> session = sessions.create(connectionId, MemoryUpdate::kTagListSession);
    tags.snapshot(*session, serverQueue, id);
}

void Device::broadcastRegisterSnapshot() {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    if (sessions.count() == 0) {
        return;
    }
    // The sessions open already drop what they hold and take the snapshot in its place.
    std::vector<std::shared_ptr<MemoryUpdate::RegisterData>> runs = registerSnapshot();
    // Only the first run carries the clear mark, and it must go out first. With three blocks, run
    // one empties the session's list and runs two and three add to it; a mark on a later run would
    // wipe the earlier ones.
    runs.front()->setClearRegisterList();
    for (std::shared_ptr<MemoryUpdate::RegisterData>& run : runs) {
        sessions.broadcast(std::move(run), serverQueue, id);
    }
}

void Device::broadcastTagSnapshot() {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    std::vector<std::int32_t> ids;
    ids.reserve(tags.tags.size());
    for (const Tag::Tag& tag : tags.tags) {
        ids.push_back(tag.id);
    }
    // Without the refresh order, each tag is reported from its current bytes in memory.
    broadcastTagValues(false, std::move(ids));
}

// Feeds each tag's own bytes through the path that a memory write takes, so the value is decoded
// again with the current byte orders. The write mutex is not recursive, so nothing called from
// here may lock it; readMemory may lock the memory mutex again because that one is.
void Device::broadcastTagValues(bool refresh, std::vector<std::int32_t> ids) {
    for (TagList::RefreshOrder order(std::move(ids)); !order.done(); order.next()) {
        const Tag::Tag& tag = tags.findById(order.current());
        // A tag whose address is marked invalid has no full range in memory, and reading it could
        // throw and end the loop for the tags after it.
        if (!tag.addressInvalid) {
            const RegisterType type = tag.config.registerType;
            const std::int32_t start = tag.config.startingAddress;
            // Sized in expanded bytes: a tag over two registers takes 4.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(tag.expandedByteCount()), 0);
            readMemory(type, start, static_cast<std::int64_t>(bytes.size()), bytes.data());
            tags.onMemoryWritten(type, start, static_cast<std::int64_t>(bytes.size()), bytes.data(), id, sessions,
                                 integerByteOrder, floatByteOrder, refresh ? &order : nullptr);
        }
    }
}

std::vector<Common::ConnectionId> Device::prepareDeletion() {
    {
        // Released before the session list is touched, so this mutex is never held together with
        // the list's own. The flag is set first: once the list is marked, isDeleted already
        // answers true.
        std::lock_guard<std::mutex> lock(deletedMutex_);
        deleted_ = true;
    }
    return sessions.prepareDeletion();
}

void Device::pruneSessions() { sessions.prune(); }

std::string Device::popSessionTransaction(Common::ConnectionId sessionId) { return sessions.pop(sessionId); }

std::vector<std::string> Device::popSessionTransactions(Common::ConnectionId sessionId) {
    return sessions.popAll(sessionId);
}

void Device::sendSessionKeepAlive() {
    if (sessions.count() == 0) {
        return;
    }
    // Both updates carry no values: one of the register kind, one of the tag kind, so that each
    // kind of session has something to send while nothing changes.
    sessions.broadcast(std::make_shared<MemoryUpdate::RegisterData>(false, 0, Mapping::toInt(RegisterType::coil)),
                       serverQueue, id);
    sessions.broadcast(std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbChanged), serverQueue, id);
}

bool Device::markSessionPendingDeletion(Common::ConnectionId sessionId) { return sessions.markPendingDeletion(sessionId); }

bool Device::hasSession(Common::ConnectionId sessionId) const { return sessions.contains(sessionId); }

std::size_t Device::sessionCount() const { return sessions.count(); }

bool Device::isDeleted() const {
    std::lock_guard<std::mutex> lock(deletedMutex_);
    return deleted_;
}

// All three are needed: the flag is set before the list is marked, and sessions may remain for a
// while after the marking.
bool Device::isDroppable() const { return isDeleted() && sessions.isPendingDeletion() && sessions.count() == 0; }

bool Device::awaitsReaping() const { return isDeleted() || sessions.holdsMarkedSession(); }

HM::NetworkStatusNode Device::getStatusNode(std::int32_t code, const std::string& text) const {
    HM::NetworkStatusNode node;
    node.id = id;
    node.name = name;
    node.typeProtocol = HM::NetworkStatusDeviceTypeProtocol{NetworkItemType::device, protocol};
    node.channelStatus = code;
    node.channelStatusDescription = text;
    return node;
}

HM::ModbusBlockList Device::getModbusBlockList() const {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    return HM::toModbusBlockList(mapping->config());
}

void Device::putModbusBlockList(const HM::ModbusBlockList& blockList) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    // Built whole first: a refused list leaves the mapping, the memory and the tags as they were.
    Mapping::Mapping replacement(HM::toMappingConfig(blockList));
    // The size must be read before the replacement is moved from.
    RegisterMemory zeroed(static_cast<std::size_t>(replacement.memorySize()));
    *mapping = std::move(replacement);
    // Swapped together with the mapping under one lock, so that no reader sees the new layout over
    // the old memory. The old register contents are dropped here; only what tags cover is written
    // back below.
    memory.swap(zeroed);
    sessionSnapshot_.clear();
    std::vector<std::pair<std::int32_t, HM::TypedValue>> values;
    {
        std::lock_guard<std::mutex> writeLock(writeMutex);
        // Validity is worked out against the new mapping before the values are collected for
        // writing back.
        tags.refreshAddressValidity(sessions, id);
        values = tags.currentValues();
    }
    // Called after the inner scope has released the write mutex, as the other callers here also
    // enter it with the memory mutex alone.
    writeRegisterRuns(tagValuesToEntries(values));
}

void Device::putRegisterList(const std::vector<HM::RegisterList>& lists) {
    // Spans the conversion and the write, so the block list cannot change between them.
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    writeRegisterRuns(registerListsToEntries(lists));
}

std::vector<HM::TagConfigWithID> Device::getTagConfigsWithId() const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    std::vector<HM::TagConfigWithID> result;
    result.reserve(tags.tags.size());
    for (const Tag::Tag& tag : tags.tags) {
        result.push_back(tag.toConfigWithId());
    }
    return result;
}

int Device::validatePostTagConfigs(const HM::TagConfigList& posted) const {
    // The lock ends with the check, so the answer describes the tag list at that moment;
    // postTagConfigs locks it anew.
    std::lock_guard<std::mutex> writeLock(writeMutex);
    return tags.checkPostTags(posted);
}

void Device::postTagConfigs(const HM::TagConfigList& posted) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    const std::shared_ptr<std::vector<std::int32_t>> ids = tags.addTags(posted);
    // The memory mutex is taken above because this reads the registers, and it has to come before
    // the write mutex. New tags thereby start with the values already in memory.
    broadcastTagValues(true, *ids);
}

int Device::validatePutTagConfigs(const HM::TagConfigWithIDList& changed) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    return tags.checkPutTags(changed);
}

void Device::putTagConfigs(const HM::TagConfigWithIDList& changed) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    const std::shared_ptr<std::vector<std::int32_t>> ids = tags.updateTags(changed);
    broadcastTagValues(false, *ids);
}

int Device::validateDeleteTagConfigs(const HM::TagIdList& ids) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    return tags.checkDeleteTags(ids);
}

void Device::deleteTagConfigs(const HM::TagIdList& ids) {
    // Deleting reads no registers, so the write mutex alone is enough.
    std::lock_guard<std::mutex> writeLock(writeMutex);
    tags.deleteTags(ids, sessions, id);
}

int Device::validateTagValues(const HM::TagIDValuePairList& values) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    return tags.checkTagValues(values);
}

void Device::putTagValues(const HM::TagIDValuePairList& values) {
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::vector<std::pair<std::int32_t, HM::TypedValue>> pairs;
    pairs.reserve(values.tagValueList.size());
    for (const HM::TagIDValuePair& pair : values.tagValueList) {
        pairs.emplace_back(pair.id, pair.value);
    }
    // Values are not stored in the tag list directly: they become bytes, go into memory, and the
    // tags follow from that write.
    writeRegisterRuns(tagValuesToEntries(pairs));
}

HM::NetworkItem Device::getNetworkItem(const HM::Channel& channel) const { return HM::toNetworkItem(getConfig(), channel); }

void Device::putNetworkItem(const HM::NetworkItem& item) {
    if (HM::isGateway(item)) {
        throw Exception(kNotADevice);
    }
    // Everything that can be refused is made before the first field changes.
    Config config = HM::toDeviceConfig(std::get<HM::NetworkItemDevice>(item));
    const ByteOrderTable integerTable = makeByteOrderTable(config.integerByteOrder);
    const ByteOrderTable floatTable = makeByteOrderTable(config.floatByteOrder);
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    // Name, slave address, address offset and the two byte orders are taken over; protocol, blocks
    // and tags in the item are ignored. getConfigAfterPut copies the same five fields and has to
    // be kept in step with this list.
    name.swap(config.name);
    slaveAddress = config.slaveAddress;
    registerAddressOffset = config.registerAddressOffset;
    integerByteOrder = integerTable;
    floatByteOrder = floatTable;
    // The bytes in memory stay, but the shown values may differ: a register holding 00 01 reads as
    // 1 in one byte order and as 256 with its bytes swapped. The cached texts were made with the
    // old order.
    sessionSnapshot_.clear();
    // Every tag marked valid lies whole in the memory, so the snapshots read nothing outside it.
    broadcastRegisterSnapshot();
    broadcastTagSnapshot();
}

Config Device::getConfig() const {
    // Both mutexes are held so that the record shows one moment: the first covers the fields and
    // the mapping, the second the tags.
    std::lock_guard<std::recursive_mutex> memoryLock(memoryMutex);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    Config config;
    config.type = NetworkItemType::device;
    config.name = name;
    config.protocol = protocol;
    config.slaveAddress = slaveAddress;
    config.registerAddressOffset = registerAddressOffset;
    config.integerByteOrder = integerByteOrder.order;
    config.floatByteOrder = floatByteOrder.order;
    config.mapping = mapping->config();
    config.tags = tags.getConfigs();
    return config;
}

Config Device::getConfigAfterPut(const HM::NetworkItem& item) const {
    if (HM::isGateway(item)) {
        throw Exception(kNotADevice);
    }
    const Config given = HM::toDeviceConfig(std::get<HM::NetworkItemDevice>(item));
    // Starts from the current record, so whatever is not overwritten below keeps its present
    // value.
    Config config = getConfig();
    // The fields that putNetworkItem takes from the item; blocks and tags stay.
    config.name = given.name;
    config.slaveAddress = given.slaveAddress;
    config.registerAddressOffset = given.registerAddressOffset;
    config.integerByteOrder = given.integerByteOrder;
    config.floatByteOrder = given.floatByteOrder;
    return config;
}

// The tag changes run on a copy of the tag list, so that the records come out exactly as the
// change itself will leave them.
std::vector<Tag::Config> Device::getTagConfigsAfterPost(const HM::TagConfigList& posted) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    // The copy is made and changed under the lock, and the device's own list stays untouched.
    TagList next(tags);
    next.addTags(posted);
    return next.getConfigs();
}

std::vector<Tag::Config> Device::getTagConfigsAfterPut(const HM::TagConfigWithIDList& changed) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    TagList next(tags);
    next.updateTags(changed);
    return next.getConfigs();
}

std::vector<Tag::Config> Device::getTagConfigsAfterDelete(const HM::TagIdList& ids) const {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    TagList next(tags);
    // Nobody listens to the copy.
    MemoryUpdate::SessionList none;
    next.deleteTags(ids, none, id);
    return next.getConfigs();
}

}  // namespace Mbus::Slave::Device
