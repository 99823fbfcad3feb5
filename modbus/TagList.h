#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/QuorvaneSDKException.h"
#include "model/DeviceTagConfig.h"
#include "model/TagConfig.h"
#include "modbus/ByteOrderTable.h"
#include "modbus/Mapping.h"
#include "modbus/MemoryUpdate.h"
#include "modbus/Tag.h"
#include "modbus/ThreadAnnotations.h"

namespace Mbus::Slave::Device {

// The tags of one device, in order of creation. The device's mutexes guard them; only the
// identifier counter has a mutex of its own. Lookups by identifier, name and address go through
// indexes that every change of the tags renews, so that a request over thousands of tags costs
// time in proportion to them and not to their square.
class TagList {
public:
    class TagListException : public QuorvaneSDKException {
    public:
        explicit TagListException(int code);
        using QuorvaneSDKException::QuorvaneSDKException;
    };

    // The next tag identifier: 1, 2, ..., 32766, then 0, 1, ...
    class IdCounter {
    public:
        IdCounter() = default;
        IdCounter(const IdCounter& other);
        IdCounter& operator=(const IdCounter& other);
        std::int32_t draw();

    private:
        mutable std::mutex mutex_;
        std::int32_t next_ QV_GUARDED_BY(mutex_) = 1;
    };

    // The identifiers of a refresh in their order, one turn each: the tag of the current turn is
    // reported whole, and a tag whose turn is still to come is left for it.
    class RefreshOrder {
    public:
        explicit RefreshOrder(std::vector<std::int32_t> ids);
        bool done() const { return turn_ >= ids_.size(); }
        std::int32_t current() const { return ids_[turn_]; }
        void next() { ++turn_; }
        bool waiting(std::int32_t id) const;

    private:
        std::vector<std::int32_t> ids_;
        std::unordered_map<std::int32_t, std::size_t> lastTurn_;
        std::size_t turn_ = 0;
    };

    TagList(const std::vector<Tag::Config>& configs, MemoryUpdate::ServerQueue* serverQueue,
            std::shared_ptr<Mapping::Mapping> mapping);

    Tag::Tag& findById(std::int32_t id);
    const Tag::Tag& findById(std::int32_t id) const;
    bool hasId(std::int32_t id) const;
    bool nameInUse(const std::string& name) const;
    bool nameInUseByOther(std::int32_t id, const std::string& name) const;
    std::vector<std::pair<std::int32_t, Common::JSONObject::HTTPMessage::TypedValue>> currentValues() const;
    std::vector<Tag::Config> getConfigs() const;

    // API result 0, 19 or 20 for tags to be added: the test that addTags then passes.
    int checkPostTags(const Common::JSONObject::HTTPMessage::TagConfigList& posted) const;
    std::shared_ptr<std::vector<std::int32_t>> addTags(const Common::JSONObject::HTTPMessage::TagConfigList& posted);
    int checkPutTags(const Common::JSONObject::HTTPMessage::TagConfigWithIDList& changed) const;
    std::shared_ptr<std::vector<std::int32_t>> updateTags(const Common::JSONObject::HTTPMessage::TagConfigWithIDList& changed);
    // API result 0, 16 for an unknown identifier or 3 for one given twice.
    int checkDeleteTags(const Common::JSONObject::HTTPMessage::TagIdList& ids) const;
    void deleteTags(const Common::JSONObject::HTTPMessage::TagIdList& ids, MemoryUpdate::SessionList& sessions,
                    std::int32_t deviceId);
    int checkTagValues(const Common::JSONObject::HTTPMessage::TagIDValuePairList& values) const;

    void snapshot(MemoryUpdate::Session& session, MemoryUpdate::ServerQueue* serverQueue, std::int32_t deviceId) const;
    void refreshAddressValidity(MemoryUpdate::SessionList& sessions, std::int32_t deviceId);
    // Decodes every tag that the written range touches and reports the touched tags. With a
    // refresh order, the tag of its current turn is reported whole (verb 0) and tags whose turn
    // is still to come are left for it.
    void onMemoryWritten(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data,
                         std::int32_t deviceId, MemoryUpdate::SessionList& sessions,
                         const ByteOrderTable& integerTable, const ByteOrderTable& floatTable,
                         const RefreshOrder* refresh = nullptr);

    // Changed only by the operations above, which keep the indexes in step with it.
    std::vector<Tag::Tag> tags;
    MemoryUpdate::ServerQueue* serverQueue;
    std::shared_ptr<Mapping::Mapping> mapping;
    IdCounter idCounter;

private:
    // Where a tag starts, for finding the tags a write touches without trying every tag.
    struct Placement {
        RegisterType registerType;
        std::int32_t startingAddress;
        std::size_t position;
    };

    // Takes the replacement's tags in place of its own, with indexes built for them.
    void adopt(std::vector<Tag::Tag>& replacement);
    // Positions, in list order, of the tags that may lie in the written range: every tag that
    // does is among them.
    std::vector<std::size_t> tagsNear(RegisterType registerType, std::int32_t address, std::int64_t count) const;
    // Tags of the name ignoring case, other than those of the identifier.
    std::size_t namedOthers(std::int32_t id, const std::string& foldedName) const;

    // The first tag of each identifier: after the counter has wrapped, a loaded list may hold an
    // identifier twice, and a lookup finds the earlier tag.
    std::unordered_map<std::int32_t, std::size_t> positionById_;
    // Tags of each name, folded to lower case.
    std::unordered_map<std::string, std::size_t> nameCount_;
    // Ordered by register type, then start address, then position.
    std::vector<Placement> byAddress_;
};

}  // namespace Mbus::Slave::Device
