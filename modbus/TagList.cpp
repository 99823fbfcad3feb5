/*
 * Keeps the tags of a device together with indexes by identifier, by case-folded name and by
 * register type and start address. Adding, updating or deleting tags builds a complete new vector
 * and hands it to adopt, which swaps it in with fresh indexes; a failure before that leaves the
 * old list whole. The check methods answer with API results and change nothing, while addTags,
 * updateTags and deleteTags throw. A memory write enters at onMemoryWritten, which narrows the
 * tags through the address index, lets each candidate decode its part and broadcasts the changed
 * ones to the sessions.
 */
#include "model/ApiResult.h"
#include "modbus/TagList.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_set>

#include "foundation/Messages.h"
#include "foundation/VLCommon.h"

namespace Mbus::Slave::Device {

namespace HM = Common::JSONObject::HTTPMessage;

namespace {
// Codes of TagListException, a different set from the HM::ApiCode results of the check methods.
// The two must not be mixed: 0 is kAddressNotFound here but success as an API result.
constexpr int kTagIdUnknown = 65;
constexpr int kTagNameInUse = 80;
constexpr int kAddressNotFound = 0;

constexpr std::int32_t kIdLimit = 32767;
// The most addresses one tag covers: a 64-bit value over bits.
constexpr std::int64_t kWidestTag = 64;
}  // namespace

TagList::TagListException::TagListException(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

// Written out because a mutex cannot be copied: the copy reads the other's position under the
// other's lock and has its own mutex. updateTags relies on this to copy the whole list.
TagList::IdCounter::IdCounter(const IdCounter& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    next_ = other.next_;
}

TagList::IdCounter& TagList::IdCounter::operator=(const IdCounter& other) {
    if (this != &other) {
        // scoped_lock takes both mutexes without deadlock, even when two counters are assigned to
        // each other at once. The self test above keeps one mutex from being locked twice by the
        // same thread.
        std::scoped_lock lock(mutex_, other.mutex_);
        next_ = other.next_;
    }
    return *this;
}

std::int32_t TagList::IdCounter::draw() {
    std::lock_guard<std::mutex> lock(mutex_);
    // At 32766 the call returns 32766 and leaves next_ at 32767; the following call returns 0 and
    // sets next_ to 1. So 0 appears only after a full round.
    const std::int32_t id = next_ < kIdLimit ? next_ : 0;
    next_ = next_ < kIdLimit ? next_ + 1 : 1;
    return id;
}

TagList::RefreshOrder::RefreshOrder(std::vector<std::int32_t> ids) : ids_(std::move(ids)) {
    lastTurn_.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        // A repeated identifier overwrites its earlier entry, leaving its last turn. With {5, 7,
        // 5} the entry of 5 is 2, so 5 still counts as waiting during turn 1.
        lastTurn_[ids_[i]] = i;
    }
}

bool TagList::RefreshOrder::waiting(std::int32_t id) const {
    const auto found = lastTurn_.find(id);
    return found != lastTurn_.end() && found->second > turn_;
}

TagList::TagList(const std::vector<Tag::Config>& configs, MemoryUpdate::ServerQueue* serverQueue,
                 std::shared_ptr<Mapping::Mapping> mapping)
    : serverQueue(serverQueue), mapping(std::move(mapping)) {
    std::vector<Tag::Tag> created;
    created.reserve(configs.size());
    for (const Tag::Config& config : configs) {
        created.emplace_back(idCounter.draw(), config, this->mapping);
    }
    adopt(created);
}

// The swap leaves the old tags in the replacement, so a caller must not go on using it as the new
// list. References from findById no longer belong to the list afterwards.
void TagList::adopt(std::vector<Tag::Tag>& replacement) {
    // The indexes are built aside and everything is swapped in at the end, so that a failure
    // leaves the list and its indexes as they were.
    std::unordered_map<std::int32_t, std::size_t> positionById;
    std::unordered_map<std::string, std::size_t> nameCount;
    std::vector<Placement> byAddress;
    positionById.reserve(replacement.size());
    nameCount.reserve(replacement.size());
    byAddress.reserve(replacement.size());
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const Tag::Tag& tag = replacement[i];
        // emplace leaves an existing entry alone, which is what makes the earlier of two equal
        // identifiers win; operator[] would favour the later.
        positionById.emplace(tag.id, i);
        ++nameCount[VL::foldCase(tag.config.tagName)];
        byAddress.push_back(Placement{tag.config.registerType, tag.config.startingAddress, i});
    }
    std::sort(byAddress.begin(), byAddress.end(), [](const Placement& a, const Placement& b) {
        return std::tie(a.registerType, a.startingAddress, a.position) < std::tie(b.registerType, b.startingAddress, b.position);
    });
    tags.swap(replacement);
    positionById_.swap(positionById);
    nameCount_.swap(nameCount);
    byAddress_.swap(byAddress);
}

// The result may hold too many tags, since Tag::applyWrite decides what a write really covers. The
// search begins 63 addresses before the write: a 64-bit value over bits that starts at 37 still
// reaches address 100.
std::vector<std::size_t> TagList::tagsNear(RegisterType registerType, std::int32_t address, std::int64_t count) const {
    // For bits count is one per address; for registers it is bytes, two to a register, and an odd
    // last byte takes in its whole register. Five bytes from register 10 give 10 + 3 - 1 = 12.
    const std::int64_t last = isBitRegisterType(registerType) ? address + count - 1 : address + (count + 1) / 2 - 1;
    const auto before = [](const Placement& p, const std::pair<RegisterType, std::int64_t>& key) {
        return std::make_pair(p.registerType, static_cast<std::int64_t>(p.startingAddress)) < key;
    };
    std::vector<std::size_t> positions;
    for (auto it = std::lower_bound(byAddress_.begin(), byAddress_.end(),
                                    std::make_pair(registerType, address - kWidestTag + 1), before);
         it != byAddress_.end() && it->registerType == registerType && it->startingAddress <= last; ++it) {
        positions.push_back(it->position);
    }
    // Back from address order to list order, in which onMemoryWritten then decodes and reports the
    // tags.
    std::sort(positions.begin(), positions.end());
    return positions;
}

Tag::Tag& TagList::findById(std::int32_t id) {
    const auto found = positionById_.find(id);
    if (found == positionById_.end()) {
        throw TagListException(kTagIdUnknown);
    }
    return tags[found->second];
}

const Tag::Tag& TagList::findById(std::int32_t id) const { return const_cast<TagList*>(this)->findById(id); }

bool TagList::hasId(std::int32_t id) const { return positionById_.count(id) > 0; }

// The key alone is enough, because no count of zero stays in the map: updateTags erases an entry
// that falls to zero.
bool TagList::nameInUse(const std::string& name) const { return nameCount_.count(VL::foldCase(name)) > 0; }

std::size_t TagList::namedOthers(std::int32_t id, const std::string& foldedName) const {
    const auto named = nameCount_.find(foldedName);
    if (named == nameCount_.end()) {
        return 0;
    }
    const auto own = positionById_.find(id);
    const bool ownName = own != positionById_.end() && VL::foldCase(tags[own->second].config.tagName) == foldedName;
    // Of two tags with the name, one being the identifier's own, 2 - 1 leaves 1. A sole holder
    // gets 0, so a tag may keep its name or change only its case.
    return named->second - (ownName ? 1 : 0);
}

bool TagList::nameInUseByOther(std::int32_t id, const std::string& name) const {
    return namedOthers(id, VL::foldCase(name)) > 0;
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

// The first of the posted tags whose name is taken, by the list or by an earlier posted tag, or
// that does not fit: its API result, or 0. Two new tags of one name would leave the second
// refused half-way through the post.
int TagList::checkPostTags(const HM::TagConfigList& posted) const {
    std::unordered_set<std::string> names;
    names.reserve(posted.tagConfigList.size());
    for (const HM::TagConfig& config : posted.tagConfigList) {
        std::string folded = VL::foldCase(config.name);
        if (nameCount_.count(folded) > 0 || !names.insert(std::move(folded)).second) {
            return HM::ApiCode::tagNameInUse;
        }
        if (!Tag::fits(config.startingAddress, config.dataType, *mapping)) {
            return HM::ApiCode::tagDoesNotFit;
        }
    }
    return HM::ApiCode::ok;
}

std::shared_ptr<std::vector<std::int32_t>> TagList::addTags(const HM::TagConfigList& posted) {
    // Every tag is checked before the first is added, so that a refused post adds none.
    switch (checkPostTags(posted)) {
    case HM::ApiCode::ok:
        break;
    case HM::ApiCode::tagNameInUse:
        throw TagListException(kTagNameInUse);
    default:
        throw TagListException(kAddressNotFound);
    }
    const auto& list = posted.tagConfigList;
    auto ids = std::make_shared<std::vector<std::int32_t>>();
    ids->reserve(list.size());
    std::unordered_set<std::int32_t> drawn;
    drawn.reserve(list.size());
    std::vector<Tag::Tag> grown;
    grown.reserve(tags.size() + list.size());
    grown.insert(grown.end(), tags.begin(), tags.end());
    const IdCounter counterBefore = idCounter;
    try {
        for (const HM::TagConfig& config : list) {
            // After the counter has wrapped, an identifier still in use is passed over so that
            // every identifier names one tag.
            std::int32_t id = idCounter.draw();
            // The new tags are not indexed before adopt, so drawn is asked as well as hasId. With
            // 1, 2 and 5 in use after a wrap, the identifiers given are 0, 3, 4, 6. The bound, one
            // full round, keeps the loop finite.
            for (int tries = 0; (hasId(id) || drawn.count(id) > 0) && tries < kIdLimit; ++tries) {
                id = idCounter.draw();
            }
            grown.emplace_back(id, config, mapping);
            ids->push_back(id);
            drawn.insert(id);
        }
        adopt(grown);
    } catch (...) {
        // Nothing was adopted, so the identifiers drawn for this post are given back.
        idCounter = counterBefore;
        throw;
    }
    return ids;
}

// Names are compared with the list as it stands, not as earlier elements would leave it. With tags
// 1 "a" and 2 "b", renaming 1 to "c" and 2 to "a" in one request gives tagNameInUse here, though
// updateTags would apply them in turn.
int TagList::checkPutTags(const HM::TagConfigWithIDList& changed) const {
    std::unordered_set<std::int32_t> ids;
    std::unordered_set<std::string> names;
    ids.reserve(changed.tagConfigWithIDList.size());
    names.reserve(changed.tagConfigWithIDList.size());
    for (const HM::TagConfigWithID& element : changed.tagConfigWithIDList) {
        if (!hasId(element.id)) {
            return HM::ApiCode::tagIdUnknown;
        }
        if (!ids.insert(element.id).second) {
            return HM::ApiCode::bodyInvalid;
        }
        std::string folded = VL::foldCase(element.name);
        if (namedOthers(element.id, folded) > 0 || !names.insert(std::move(folded)).second) {
            return HM::ApiCode::tagNameInUse;
        }
        if (!Tag::fits(element.startingAddress, element.dataType, *mapping)) {
            return HM::ApiCode::tagDoesNotFit;
        }
    }
    return HM::ApiCode::ok;
}

std::shared_ptr<std::vector<std::int32_t>> TagList::updateTags(const HM::TagConfigWithIDList& changed) {
    // Applied to a copy that replaces the tags only when every element passed, so that a refused
    // element leaves the earlier ones unchanged too. The copy's name counts follow each rename,
    // so that every element is checked against the names the earlier ones left.
    TagList next(*this);
    auto ids = std::make_shared<std::vector<std::int32_t>>();
    ids->reserve(changed.tagConfigWithIDList.size());
    for (const HM::TagConfigWithID& element : changed.tagConfigWithIDList) {
        Tag::Tag& tag = next.findById(element.id);
        std::string folded = VL::foldCase(element.name);
        if (next.namedOthers(element.id, folded) > 0) {
            throw TagListException(kTagNameInUse);
        }
        if (!Tag::fits(element.startingAddress, element.dataType, *mapping)) {
            throw TagListException(kAddressNotFound);
        }
        // The old name is given up before the new one is counted, so a tag that keeps its name has
        // its entry erased and made again with 1.
        const auto previous = next.nameCount_.find(VL::foldCase(tag.config.tagName));
        if (previous != next.nameCount_.end() && --previous->second == 0) {
            next.nameCount_.erase(previous);
        }
        ++next.nameCount_[std::move(folded)];
        tag.config.tagName = element.name;
        tag.config.dataType = element.dataType;
        // From here the address index of the copy no longer matches its tags; it is not searched
        // in this loop, and adopt builds a new one.
        tag.config.startingAddress = Mapping::Mapping::splitAddress(element.startingAddress).second;
        tag.config.registerType = static_cast<RegisterType>(mapping->typeOfPrefix(element.startingAddress));
        tag.config.initialValue = element.initialValue;
        // The value starts again from the initial value in the new type, as the old one may have
        // another type. No memory is written here.
        tag.value = Tag::convertTo(tag.config.dataType, element.initialValue);
        tag.addressInvalid = false;
        ids->push_back(element.id);
    }
    adopt(next.tags);
    return ids;
}

int TagList::checkDeleteTags(const HM::TagIdList& ids) const {
    std::unordered_set<std::int32_t> seen;
    seen.reserve(ids.size());
    for (const std::int32_t id : ids) {
        if (!hasId(id)) {
            return HM::ApiCode::tagIdUnknown;
        }
        if (!seen.insert(id).second) {
            return HM::ApiCode::bodyInvalid;
        }
    }
    return HM::ApiCode::ok;
}

void TagList::deleteTags(const HM::TagIdList& ids, MemoryUpdate::SessionList& sessions, std::int32_t deviceId) {
    // Every id must name a tag still there when its turn comes (an id given twice does not), so
    // that a refused list deletes none.
    if (checkDeleteTags(ids) != HM::ApiCode::ok) {
        throw TagListException(kTagIdUnknown);
    }
    auto removed = std::make_shared<MemoryUpdate::TagData>(MemoryUpdate::kTagVerbDeleted);
    const bool report = sessions.count() > 0;
    if (report) {
        for (const std::int32_t id : ids) {
            // Gathered before adopt, after which these tags can no longer be looked up.
            removed->addTag(findById(id));
        }
    }
    const std::unordered_set<std::int32_t> doomed(ids.begin(), ids.end());
    std::vector<Tag::Tag> kept;
    kept.reserve(tags.size() - std::min(tags.size(), doomed.size()));
    std::copy_if(tags.begin(), tags.end(), std::back_inserter(kept),
                 [&doomed](const Tag::Tag& tag) { return doomed.count(tag.id) == 0; });
    adopt(kept);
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

// Goes to the one session, through the caller's queue and not the member, and is pushed even for
// an empty list.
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
        // Equality means the flag is out of date: the tag fits but is marked invalid, or is
        // unmarked and no longer fits. Only such tags are reported, and the flag changes even when
        // no session listens.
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
                              const RefreshOrder* refresh) {
    // Made only once a tag has something to tell: most writes of a busy channel change no tag.
    std::shared_ptr<MemoryUpdate::TagData> whole;
    std::shared_ptr<MemoryUpdate::TagData> changed;
    const auto add = [](std::shared_ptr<MemoryUpdate::TagData>& data, std::int32_t verb, const Tag::Tag& tag) {
        if (!data) {
            data = std::make_shared<MemoryUpdate::TagData>(verb);
        }
        data->addTag(tag);
    };
    // -1 means not asked yet: the sessions are counted at most once, and only if a tag changed.
    int haveSessions = -1;
    for (const std::size_t position : tagsNear(registerType, address, count)) {
        Tag::Tag& tag = tags[position];
        // Runs whether or not a session listens, because the value must follow the memory; only
        // the reporting can be skipped.
        if (tag.applyWrite(registerType, address, count, data, integerTable, floatTable) == 0) {
            continue;
        }
        if (haveSessions < 0) {
            haveSessions = sessions.count() > 0 ? 1 : 0;
        }
        if (haveSessions == 0) {
            continue;
        }
        // With the order {4, 9} at its first turn, a write that changes tags 2, 4 and 9 reports 4
        // whole, 2 as changed and 9 not at all. done() must be asked before current(), which would
        // read past the end after the last turn.
        if (refresh != nullptr && !refresh->done()) {
            if (tag.id == refresh->current()) {
                add(whole, MemoryUpdate::kTagVerbWhole, tag);
            } else if (!refresh->waiting(tag.id)) {
                add(changed, MemoryUpdate::kTagVerbChanged, tag);
            }
        } else {
            add(changed, MemoryUpdate::kTagVerbChanged, tag);
        }
    }
    if (whole) {
        sessions.broadcast(std::move(whole), serverQueue, deviceId);
    }
    if (changed) {
        sessions.broadcast(std::move(changed), serverQueue, deviceId);
    }
}

}  // namespace Mbus::Slave::Device
