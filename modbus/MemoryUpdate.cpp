#include "modbus/MemoryUpdate.h"

#include "foundation/Messages.h"
#include "modbus/Tag.h"

namespace Mbus::Slave::Device::MemoryUpdate {

namespace {
constexpr int kQueueEmpty = 34;
constexpr int kSessionIdInUse = 31;
constexpr int kSessionNotFound = 23;
constexpr std::int32_t kSequenceLimit = 32767;
constexpr std::size_t kArenaFirstBlock = 1024;
}  // namespace

QueueException::QueueException() : QuorvaneSDKException(kQueueEmpty, sdkMessages[kQueueEmpty]) {}

SessionListException::SessionListException(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

Data::Data() : arena_(kArenaFirstBlock), body_(boost::json::storage_ptr(&arena_)) {}

RegisterData::RegisterData(bool post, std::uint64_t startingAddress, std::int32_t registerType) {
    boost::json::object& b = body();
    b["verb"] = post ? "post" : "put";
    b["clearRegisterList"] = false;
    boost::json::object list(storage());
    list["startingAddress"] = startingAddress;
    list["registerType"] = registerType;
    list["values"] = boost::json::array(storage());
    b["registerList"] = std::move(list);
}

std::string Data::numbered(std::int32_t messageSequence) {
    body()["messageSequence"] = messageSequence;
    return boost::json::serialize(body());
}

SharedText::SharedText(const Data& source) : kind_(source.kind()), open_(boost::json::serialize(source.body())) {
    // The source has no "messageSequence" yet, so the key goes last, where numbered puts it; an
    // empty body has none before it.
    open_.pop_back();
}

std::string SharedText::numbered(std::int32_t messageSequence) {
    std::string text;
    const std::string sequence = std::to_string(messageSequence);
    text.reserve(open_.size() + sequence.size() + 22);
    text.append(open_);
    if (open_.size() > 1) {
        text += ',';
    }
    text.append(R"("messageSequence":)").append(sequence).append("}");
    return text;
}

void RegisterData::setClearRegisterList() { body()["clearRegisterList"] = true; }

boost::json::array& RegisterData::values() {
    return body()["registerList"].as_object()["values"].as_array();
}

TagData::TagData(std::int32_t verb) {
    body()["verb"] = verb;
    body()["tagList"] = boost::json::array(storage());
}

void TagData::addTag(const Tag::Tag& tag) {
    body()["tagList"].as_array().push_back(boost::json::value_from(tag.toConfigValuePair(), storage()));
}

std::size_t TagData::tagCount() const { return body().at("tagList").as_array().size(); }

Transaction::Transaction(Transaction&& source) {
    std::lock_guard<std::mutex> lock(source.mutex_);
    data_ = std::move(source.data_);
}

std::shared_ptr<Data> Transaction::data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

void TransactionQueue::push(std::shared_ptr<Transaction> transaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    transactions_.push_back(std::move(transaction));
}

std::string TransactionQueue::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transactions_.empty()) {
        throw QueueException();
    }
    const std::shared_ptr<Transaction>& oldest = transactions_.front();
    std::int32_t number;
    {
        std::lock_guard<std::mutex> sequenceLock(sequenceMutex_);
        messageSequence_ = messageSequence_ < kSequenceLimit ? messageSequence_ + 1 : 1;
        number = messageSequence_ - 1;
    }
    std::string text;
    if (std::shared_ptr<Data> data = oldest->data()) {
        // A body shared with other sessions carries the number of whichever session sends it; the
        // number is set and the text made in one step on the service thread.
        text = data->numbered(number);
    }
    transactions_.pop_front();
    return text;
}

bool TransactionQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_.empty();
}

std::size_t TransactionQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_.size();
}

void Session::push(ServerQueue* serverQueue, std::int32_t deviceId,
                   const std::shared_ptr<Transaction>& transaction) {
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    const std::shared_ptr<Data> data = transaction ? transaction->data() : nullptr;
    if (pendingDeletion_ || !data || data->kind() != kind) {
        return;
    }
    std::lock_guard<std::mutex> pushLock(pushMutex_);
    queue.push(transaction);
    if (serverQueue != nullptr) {
        ::Thread::Task::ParameterList parameters;
        parameters.emplace_back(static_cast<int>(deviceId));
        parameters.emplace_back(static_cast<std::uint64_t>(id));
        serverQueue->push(QuorvaneServer::Thread::Task(QuorvaneServer::Thread::TaskVerb::sendSessionUpdate,
                                                       std::move(parameters)));
    }
}

void Session::markPendingDeletion() {
    std::lock_guard<std::mutex> lock(pendingDeletionMutex_);
    pendingDeletion_ = true;
}

bool Session::isPendingDeletion() const {
    std::lock_guard<std::mutex> lock(pendingDeletionMutex_);
    return pendingDeletion_;
}

bool Session::isDrained() {
    // Same order as push, so that a pruner and a pusher never wait on each other in a cycle.
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    std::lock_guard<std::mutex> pushLock(pushMutex_);
    return pendingDeletion_ && queue.empty();
}

std::shared_ptr<Session> SessionList::create(Common::ConnectionId id, std::int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session->id == id) {
            throw SessionListException(kSessionIdInUse);
        }
    }
    auto session = std::make_shared<Session>(id, kind);
    sessions_.push_back(session);
    return session;
}

bool SessionList::markPendingDeletion(Common::ConnectionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session->id == id) {
            session->markPendingDeletion();
            return true;
        }
    }
    return false;
}

void SessionList::broadcast(Transaction&& transaction, ServerQueue* serverQueue,
                            std::int32_t deviceId) {
    auto shared = std::make_shared<Transaction>(std::move(transaction));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        session->push(serverQueue, deviceId, shared);
    }
}

void SessionList::broadcast(std::shared_ptr<Data> data, ServerQueue* serverQueue,
                            std::int32_t deviceId) {
    broadcast(Transaction(std::move(data)), serverQueue, deviceId);
}

std::size_t SessionList::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

bool SessionList::contains(Common::ConnectionId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session->id == id) {
            return true;
        }
    }
    return false;
}

std::vector<Common::ConnectionId> SessionList::ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Common::ConnectionId> result;
    for (const auto& session : sessions_) {
        result.push_back(session->id);
    }
    return result;
}

std::vector<Common::ConnectionId> SessionList::prepareDeletion() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    pendingDeletion_ = true;
    std::vector<Common::ConnectionId> result;
    for (const auto& session : sessions_) {
        session->markPendingDeletion();
        result.push_back(session->id);
    }
    return result;
}

bool SessionList::isPendingDeletion() const {
    std::lock_guard<std::mutex> lock(pendingDeletionMutex_);
    return pendingDeletion_;
}

void SessionList::prune() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.remove_if([](const std::shared_ptr<Session>& session) { return session->isDrained(); });
}

bool SessionList::holdsMarkedSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session->isPendingDeletion()) {
            return true;
        }
    }
    return false;
}

std::string SessionList::pop(Common::ConnectionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session->id == id) {
            return session->queue.pop();
        }
    }
    throw SessionListException(kSessionNotFound);
}

}  // namespace Mbus::Slave::Device::MemoryUpdate
