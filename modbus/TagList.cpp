#include "model/ApiResult.h"
#include "modbus/TagList.h"

#include <algorithm>

#include "foundation/Messages.h"
#include "foundation/VLCommon.h"

namespace Mbus::Slave::Device {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
constexpr int kTagIdUnknown = 65;
constexpr int kTagNameInUse = 80;
constexpr int kAddressNotFound = 0;

constexpr std::int32_t kIdLimit = 32767;
}  // namespace

TagList::TagListException::TagListException(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

TagList::IdCounter::IdCounter(const IdCounter& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    next_ = other.next_;
}

TagList::IdCounter& TagList::IdCounter::operator=(const IdCounter& other) {
    if (this != &other) {
        std::scoped_lock lock(mutex_, other.mutex_);
        next_ = other.next_;
    }
    return *this;
}

std::int32_t TagList::IdCounter::draw() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int32_t id = next_ < kIdLimit ? next_ : 0;
    next_ = next_ < kIdLimit ? next_ + 1 : 1;
    return id;
}

TagList::TagList(const std::vector<Tag::Config>& configs, MemoryUpdate::ServerQueue* serverQueue,
                 std::shared_ptr<Mapping::Mapping> mapping)
    : serverQueue(serverQueue), mapping(std::move(mapping)) {
    tags.reserve(configs.size());
    for (const Tag::Config& config : configs) {
        tags.emplace_back(idCounter.draw(), config, this->mapping);
    }
}

Tag::Tag& TagList::findById(std::int32_t id) {
    for (Tag::Tag& tag : tags) {
        if (tag.id == id) {
            return tag;
        }
    }
    throw TagListException(kTagIdUnknown);
}

const Tag::Tag& TagList::findById(std::int32_t id) const { return const_cast<TagList*>(this)->findById(id); }

bool TagList::hasId(std::int32_t id) const {
    return std::any_of(tags.begin(), tags.end(), [id](const Tag::Tag& tag) { return tag.id == id; });
}

bool TagList::nameInUse(const std::string& name) const {
    return std::any_of(tags.begin(), tags.end(),
                       [&name](const Tag::Tag& tag) { return VL::equalsIgnoreCase(tag.config.tagName, name); });
}

bool TagList::nameInUseByOther(std::int32_t id, const std::string& name) const {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const Tag::Tag& tag) { return tag.id != id && VL::equalsIgnoreCase(tag.config.tagName, name); });
}

std::vector<std::pair<std::int32_t, HM::TypedValue>> TagList::currentValues() const {
    std::vector<std::pair<std::int32_t, HM::TypedValue>> result;
    result.reserve(tags.size());
    for (const Tag::Tag& tag : tags) {
        result.emplace_back(tag.id, tag.value);
    }
    return result;
}

std::vector<Tag::Config> TagList::getConfigs() const {
    std::vector<Tag::Config> result;
    result.reserve(tags.size());
    for (const Tag::Tag& tag : tags) {
        result.push_back(tag.config);
    }
    return result;
}

int TagList::checkPostTags(const HM::TagConfigList& posted) const {
    const auto& list = posted.tagConfigList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (nameInUse(list[i].name)) {
            return HM::ApiCode::tagNameInUse;
        }
        // Two new tags of one name would leave the second refused half-way through the post.
        for (std::size_t k = 0; k < i; ++k) {
            if (VL::equalsIgnoreCase(list[k].name, list[i].name)) {
                return HM::ApiCode::tagNameInUse;
            }
        }
        if (!Tag::fits(list[i].startingAddress, list[i].dataType, *mapping)) {
            return HM::ApiCode::tagDoesNotFit;
        }
    }
    return HM::ApiCode::ok;
}

std::shared_ptr<std::vector<std::int32_t>> TagList::addTags(const HM::TagConfigList& posted) {
    // Every tag is checked before the first is added, so that a refused post adds none.
    const auto& list = posted.tagConfigList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        bool nameTaken = nameInUse(list[i].name);
        for (std::size_t k = 0; k < i && !nameTaken; ++k) {
            nameTaken = VL::equalsIgnoreCase(list[k].name, list[i].name);
        }
        if (nameTaken) {
            throw TagListException(kTagNameInUse);
        }
        if (!Tag::fits(list[i].startingAddress, list[i].dataType, *mapping)) {
            throw TagListException(kAddressNotFound);
        }
    }
    auto ids = std::make_shared<std::vector<std::int32_t>>();
    ids->reserve(list.size());
    std::vector<Tag::Tag> added;
    added.reserve(list.size());
    const IdCounter counterBefore = idCounter;
    try {
        for (const HM::TagConfig& config : list) {
            // After the counter has wrapped, an identifier still in use is passed over so that
            // every identifier names one tag.
            std::int32_t id = idCounter.draw();
            for (int tries = 0; (hasId(id) || std::find(ids->begin(), ids->end(), id) != ids->end()) && tries < kIdLimit; ++tries) {
                id = idCounter.draw();
            }
            added.emplace_back(id, config, mapping);
            ids->push_back(id);
        }
        tags.reserve(tags.size() + added.size());
    } catch (...) {
        idCounter = counterBefore;
        throw;
    }
    // Nothing below allocates: the room was reserved.
    for (Tag::Tag& tag : added) {
        tags.push_back(std::move(tag));
    }
    return ids;
}

int TagList::checkPutTags(const HM::TagConfigWithIDList& changed) const {
    const auto& list = changed.tagConfigWithIDList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const HM::TagConfigWithID& element = list[i];
        if (!hasId(element.id)) {
            return HM::ApiCode::tagIdUnknown;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (list[k].id == element.id) {
                return HM::ApiCode::bodyInvalid;
            }
        }
        if (nameInUseByOther(element.id, element.name)) {
            return HM::ApiCode::tagNameInUse;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (VL::equalsIgnoreCase(list[k].name, element.name)) {
                return HM::ApiCode::tagNameInUse;
            }
        }
        if (!Tag::fits(element.startingAddress, element.dataType, *mapping)) {
            return HM::ApiCode::tagDoesNotFit;
        }
    }
    return HM::ApiCode::ok;
}

std::shared_ptr<std::vector<std::int32_t>> TagList::updateTags(const HM::TagConfigWithIDList& changed) {
    // Applied to a copy that replaces the tags only when every element passed, so that a refused
    // element leaves the earlier ones unchanged too.
    TagList next(*this);
    auto ids = std::make_shared<std::vector<std::int32_t>>();
    for (const HM::TagConfigWithID& element : changed.tagConfigWithIDList) {
        Tag::Tag& tag = next.findById(element.id);
        if (next.nameInUseByOther(element.id, element.name)) {
            throw TagListException(kTagNameInUse);
        }
        if (!Tag::fits(element.startingAddress, element.dataType, *mapping)) {
            throw TagListException(kAddressNotFound);
        }
        tag.config.tagName = element.name;
        tag.config.dataType = element.dataType;
        tag.config.startingAddress = Mapping::Mapping::splitAddress(element.startingAddress).second;
        tag.config.registerType = static_cast<RegisterType>(mapping->typeOfPrefix(element.startingAddress));
        tag.config.initialValue = element.initialValue;
        tag.value = Tag::convertTo(tag.config.dataType, element.initialValue);
        tag.addressInvalid = false;
        ids->push_back(element.id);
    }
    tags.swap(next.tags);
    return ids;
}

void TagList::deleteTags(const HM::TagIdList& ids, MemoryUpdate::SessionList& sessions, std::int32_t deviceId) {
    // Every id must name a tag still there when its turn comes (an id given twice does not), so
    // that a refused list deletes none.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!hasId(ids[i]) || std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
                                  ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw TagListException(kTagIdUnknown);
        }
    }
    auto removed = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbDeleted);
    const bool report = sessions.count() > 0;
    if (report) {
        for (const std::int32_t id : ids) {
            removed->addTag(findById(id));
        }
    }
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [&ids](const Tag::Tag& tag) { return std::find(ids.begin(), ids.end(), tag.id) != ids.end(); }),
               tags.end());
    if (removed->tagCount() > 0) {
        sessions.broadcast(removed, serverQueue, deviceId);
    }
}

int TagList::checkTagValues(const HM::TagIDValuePairList& values) const {
    for (const HM::TagIDValuePair& pair : values.tagValueList) {
        if (!hasId(pair.id)) {
            return HM::ApiCode::tagIdUnknown;
        }
        if (HM::getDataType(pair.value) != findById(pair.id).config.dataType) {
            return HM::ApiCode::tagValueTypeMismatch;
        }
    }
    return HM::ApiCode::ok;
}

void TagList::snapshot(MemoryUpdate::Session& session, MemoryUpdate::ServerQueue* queue, std::int32_t deviceId) const {
    auto data = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbWhole);
    for (const Tag::Tag& tag : tags) {
        data->addTag(tag);
    }
    session.push(queue, deviceId, std::make_shared<MemoryUpdate::Transaction>(std::move(data)));
}

void TagList::refreshAddressValidity(MemoryUpdate::SessionList& sessions, std::int32_t deviceId) {
    auto changed = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbChanged);
    for (Tag::Tag& tag : tags) {
        const bool fit = Tag::fitsAt(tag.config.registerType, tag.config.startingAddress, tag.config.dataType, *mapping);
        if (fit == tag.addressInvalid) {
            tag.addressInvalid = !fit;
            changed->addTag(tag);
        }
    }
    if (changed->tagCount() > 0 && sessions.count() > 0) {
        sessions.broadcast(changed, serverQueue, deviceId);
    }
}

void TagList::onMemoryWritten(RegisterType registerType, std::int32_t address, std::int64_t count,
                              const std::uint8_t* data, std::int32_t deviceId, MemoryUpdate::SessionList& sessions,
                              const ByteOrderTable& integerTable, const ByteOrderTable& floatTable,
                              const std::vector<std::int32_t>* refresh) {
    auto whole = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbWhole);
    auto changed = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbChanged);
    int haveSessions = -1;
    for (Tag::Tag& tag : tags) {
        if (tag.applyWrite(registerType, address, count, data, integerTable, floatTable) == 0) {
            continue;
        }
        if (haveSessions < 0) {
            haveSessions = sessions.count() > 0 ? 1 : 0;
        }
        if (haveSessions == 0) {
            continue;
        }
        if (refresh != nullptr && !refresh->empty()) {
            if (tag.id == refresh->front()) {
                whole->addTag(tag);
            } else if (std::find(refresh->begin() + 1, refresh->end(), tag.id) == refresh->end()) {
                changed->addTag(tag);
            }
        } else {
            changed->addTag(tag);
        }
    }
    if (whole->tagCount() > 0) {
        sessions.broadcast(whole, serverQueue, deviceId);
    }
    if (changed->tagCount() > 0) {
        sessions.broadcast(changed, serverQueue, deviceId);
    }
}

}  // namespace Mbus::Slave::Device
