#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
// identifier counter has a mutex of its own.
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
    void deleteTags(const Common::JSONObject::HTTPMessage::TagIdList& ids, MemoryUpdate::SessionList& sessions,
                    std::int32_t deviceId);
    int checkTagValues(const Common::JSONObject::HTTPMessage::TagIDValuePairList& values) const;

    void snapshot(MemoryUpdate::Session& session, MemoryUpdate::ServerQueue* serverQueue, std::int32_t deviceId) const;
    void refreshAddressValidity(MemoryUpdate::SessionList& sessions, std::int32_t deviceId);
    // Decodes every tag that the written range touches and reports the touched tags. With a
    // refresh list, the tag of its first id is reported whole (verb 0) and tags still waiting in
    // the list are left for their turn.
    void onMemoryWritten(RegisterType registerType, std::int32_t address, std::int64_t count, const std::uint8_t* data,
                         std::int32_t deviceId, MemoryUpdate::SessionList& sessions,
                         const ByteOrderTable& integerTable, const ByteOrderTable& floatTable,
                         const std::vector<std::int32_t>* refresh = nullptr);

    std::vector<Tag::Tag> tags;
    MemoryUpdate::ServerQueue* serverQueue;
    std::shared_ptr<Mapping::Mapping> mapping;
    IdCounter idCounter;
};

}  // namespace Mbus::Slave::Device
