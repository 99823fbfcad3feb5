/*
 * Carries changes of a device from the threads that make them to the sessions that watch it.
 * SessionList::broadcast shares one Transaction among the sessions, and each session of the
 * matching kind queues it; a push that finds no notice outstanding also sends a sendSessionUpdate
 * task towards the server queue. pop and popAll later empty the queue and turn each entry into
 * JSON text with that session's own message number. Within a NoticeBatch the tasks are held per
 * thread and posted together. A session marked for deletion accepts nothing more and is pruned
 * once its queue is empty.
 */
#include "modbus/MemoryUpdate.h"

#include <charconv>
#include <chrono>

#include "foundation/Messages.h"
#include "modbus/Tag.h"

namespace Mbus::Slave::Device::MemoryUpdate {

namespace {
constexpr int kQueueEmpty = 34;
constexpr int kSessionIdInUse = 31;
constexpr int kSessionNotFound = 23;
// The counter runs from 1 to this limit and the number sent is one less, so 32766 is followed by
// 0.
constexpr std::int32_t kSequenceLimit = 32767;
constexpr std::size_t kArenaFirstBlock = 1024;
// How long a channel thread holds a session's notice at most, give or take one request: long
// enough to tell the service thread of a few writes with one wake-up, short enough that the
// session still follows the masters closely.
constexpr std::chrono::microseconds kHeldNoticeLimit{25};
}  // namespace

QueueException::QueueException() : QuorvaneSDKException(kQueueEmpty, sdkMessages[kQueueEmpty]) {}

SessionListException::SessionListException(int code) : QuorvaneSDKException(code, sdkMessages[code]) {}

std::string Data::numbered(std::int32_t messageSequence) {
    std::string body = text();
    // Drops the closing brace so that the number can be added as the last key. This requires
    // text() to end with that brace.
    body.pop_back();
    return numberedText(body, messageSequence);
}

// Takes a JSON object without its closing brace and completes it: the open text {"verb":1 with
// number 5 becomes {"verb":1,"messageSequence":5}.
std::string Data::numberedText(std::string_view open, std::int32_t messageSequence) {
    char number[12];
    const auto end = std::to_chars(number, number + sizeof number, messageSequence).ptr;
    std::string text;
    // The 21 covers the comma, the 18 characters of the key with its quotes and colon, and the
    // closing brace.
    text.reserve(open.size() + static_cast<std::size_t>(end - number) + 21);
    text.append(open);
    // An empty body has no key before it.
    if (open.size() > 1) {
        text += ',';
    }
    text.append(R"("messageSequence":)").append(number, end).append("}");
    return text;
}

RegisterData::RegisterData(bool post, std::uint64_t startingAddress, std::int32_t registerType)
    : post_(post), startingAddress_(startingAddress), registerType_(registerType) {}

// Writes the JSON by hand up to, but not including, the outermost closing brace, so numbered can
// go on from there without first adding a brace and removing it.
std::string RegisterData::open() const {
    // Each value takes at most 11 characters and its comma.
    std::string text;
    text.reserve(120 + 12 * values_.size());
    text.append(post_ ? R"({"verb":"post")" : R"({"verb":"put")");
    text.append(clearRegisterList_ ? R"(,"clearRegisterList":true)" : R"(,"clearRegisterList":false)");
    char number[24];
    text.append(R"(,"registerList":{"startingAddress":)")
        .append(number, std::to_chars(number, number + sizeof number, startingAddress_).ptr);
    // The buffer is reused: to_chars fills it while the arguments are evaluated, before append
    // reads it.
    text.append(R"(,"registerType":)").append(number, std::to_chars(number, number + sizeof number, registerType_).ptr);
    text.append(R"(,"values":[)");
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text.append(number, std::to_chars(number, number + sizeof number, values_[i]).ptr);
    }
    text.append("]}");
    return text;
}

std::string RegisterData::text() const { return open() + "}"; }

std::string RegisterData::numbered(std::int32_t messageSequence) { return numberedText(open(), messageSequence); }

// Serialises the source once, at construction. Each later numbered call only copies that text and
// adds a number, and the source is not needed any more.
SharedText::SharedText(const Data& source) : kind_(source.kind()), open_(source.text()) {
    // The source has no "messageSequence" yet, so the key goes last, where numbered puts it.
    open_.pop_back();
}

std::string SharedText::numbered(std::int32_t messageSequence) { return numberedText(open_, messageSequence); }

// The JSON values take their memory from arena_, which must therefore outlive body_.
TagData::TagData(std::int32_t verb) : arena_(kArenaFirstBlock), body_(boost::json::storage_ptr(&arena_)) {
    body_["verb"] = verb;
    // Points into body_ and is taken after "verb" is in place. Adding another key to body_ later
    // could move its entries and leave this pointer dangling.
    tagList_ = &body_["tagList"].emplace_array();
}

std::string TagData::text() const { return boost::json::serialize(body_); }

void TagData::addTag(const Tag::Tag& tag) {
    // Built with the storage of body_, so that push_back can move the value in instead of copying
    // it from other memory.
    tagList_->push_back(boost::json::value_from(tag.toConfigValuePair(), body_.storage()));
}

std::size_t TagData::tagCount() const { return tagList_->size(); }

bool TransactionQueue::push(std::shared_ptr<Transaction> transaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    transactions_.push_back(std::move(transaction));
    // True only when no notice is outstanding, so a burst of pushes leads to a single task. The
    // flag changes under the same lock as the list, so an entry cannot slip in unannounced while
    // the consumer empties it.
    const bool tell = !told_;
    told_ = true;
    return tell;
}

std::string TransactionQueue::numbered(const Transaction& transaction) {
    // The number is used up even when the transaction has no data and the result is an empty
    // string. The counter has no lock here: pop and popAll both call this with takeMutex_ held.
    messageSequence_ = messageSequence_ < kSequenceLimit ? messageSequence_ + 1 : 1;
    const std::int32_t number = messageSequence_ - 1;
    const std::shared_ptr<Data>& data = transaction.data();
    if (!data) {
        return std::string();
    }
    // A body shared with other sessions carries the number of whichever session sends it; the
    // number is set and the text made in one step on the service thread.
    return data->numbered(number);
}

std::string TransactionQueue::pop() {
    // Taken before mutex_ and kept until the text is made, so numbers follow the order of the
    // entries even with two consumers. push needs only mutex_ and does not wait for the text.
    std::lock_guard<std::mutex> takeLock(takeMutex_);
    std::shared_ptr<Transaction> oldest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (transactions_.empty()) {
            throw QueueException();
        }
        oldest = std::move(transactions_.front());
        transactions_.pop_front();
        // While entries remain the notice counts as outstanding and push stays silent, so a caller
        // of pop has to go on until the queue is empty.
        told_ = !transactions_.empty();
    }
    return numbered(*oldest);
}

std::vector<std::string> TransactionQueue::popAll() {
    std::lock_guard<std::mutex> takeLock(takeMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the whole list in one step and hands the queue the container emptied by the
        // previous call. The texts are then made outside mutex_, so a channel thread can push
        // meanwhile.
        taken_.swap(transactions_);
        told_ = false;
    }
    std::vector<std::string> texts;
    texts.reserve(taken_.size());
    for (const std::shared_ptr<Transaction>& transaction : taken_) {
        texts.push_back(numbered(*transaction));
    }
    taken_.clear();
    return texts;
}

bool TransactionQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_.empty();
}

std::size_t TransactionQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_.size();
}

namespace {
struct HeldNotice {
    ServerQueue* queue;
    QuorvaneServer::Thread::Task task;
    bool wake = false;  // its push found the consumer asleep
};
thread_local int openNoticeBatches = 0;
// Kept for the thread's life, so that a pass holds its notices without allocating.
thread_local std::vector<HeldNotice> heldNotices;
// When the oldest of them was held.
thread_local std::chrono::steady_clock::time_point heldSince;

// Pushes every held notice, then wakes, outside its lock, each queue whose consumer is not coming
// back to it by itself. A push that throws leaves its notice and those after it for the next
// flush: a session whose notice was lost would never be sent anything again.
void postHeldNotices() {
    std::size_t posted = 0;
    // Wakes a queue once for a run of notices to it: three notices in a row for one queue cause
    // one wake-up. Only the notices already pushed are looked at.
    const auto wake = [&posted] {
        const ServerQueue* woken = nullptr;
        for (std::size_t i = 0; i < posted; ++i) {
            if (heldNotices[i].wake && heldNotices[i].queue != woken) {
                woken = heldNotices[i].queue;
                woken->wakeConsumer();
            }
        }
    };
    try {
        for (; posted < heldNotices.size(); ++posted) {
            HeldNotice& notice = heldNotices[posted];
            notice.wake = notice.queue->pushLazily(std::move(notice.task));
        }
    } catch (...) {
        wake();
        heldNotices.erase(heldNotices.begin(), heldNotices.begin() + static_cast<std::ptrdiff_t>(posted));
        // The clock starts afresh for the notices that remain, so postOverdue waits the full limit
        // before it tries them again.
        heldSince = std::chrono::steady_clock::now();
        throw;
    }
    wake();
    heldNotices.clear();
}
}  // namespace

NoticeBatch::NoticeBatch() { ++openNoticeBatches; }

NoticeBatch::~NoticeBatch() {
    // An exception leaving a destructor would end the program. Notices that could not be pushed
    // stay in this thread's list for a later flush.
    try {
        flush();
    } catch (...) {
    }
    // Lowered only after the flush, which needs to see a count of 1 to know that this is the
    // outermost batch.
    --openNoticeBatches;
}

void NoticeBatch::flush() {
    // An inner batch posts nothing, so its notices wait for the outermost batch on the same
    // thread.
    if (openNoticeBatches == 1 && !heldNotices.empty()) {
        postHeldNotices();
    }
}

void NoticeBatch::post(ServerQueue& queue, QuorvaneServer::Thread::Task&& task) {
    // Without an open batch nothing would flush a held notice in time, so it goes out at once.
    if (openNoticeBatches == 0) {
        if (queue.pushLazily(std::move(task))) {
            queue.wakeConsumer();
        }
        return;
    }
    if (heldNotices.empty()) {
        // Set only for the first notice, so that later ones do not put off the moment when the
        // oldest is overdue.
        heldSince = std::chrono::steady_clock::now();
    }
    heldNotices.push_back(HeldNotice{&queue, std::move(task)});
}

// Works at any nesting depth, unlike flush, so a long outer batch cannot hold notices back while
// broadcasts continue.
void NoticeBatch::postOverdue() {
    if (!heldNotices.empty() && std::chrono::steady_clock::now() - heldSince >= kHeldNoticeLimit) {
        postHeldNotices();
    }
}

void Session::push(ServerQueue* serverQueue, std::int32_t deviceId,
                   const std::shared_ptr<Transaction>& transaction) {
    // Held over the test and the push. Once markPendingDeletion has returned, nothing more enters
    // the queue, and so a drained session stays drained.
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    const Data* data = transaction ? transaction->data().get() : nullptr;
    // Bodies of another kind are dropped silently, which lets broadcast offer every change to
    // every session.
    if (pendingDeletion_ || data == nullptr || data->kind() != kind) {
        return;
    }
    // One task per batch: the service thread, woken once, sends the whole queue.
    if (queue.push(transaction) && serverQueue != nullptr) {
        ::Thread::Task::ParameterList parameters;
        parameters.emplace_back(static_cast<int>(deviceId));
        parameters.emplace_back(static_cast<std::uint64_t>(id));
        NoticeBatch::post(*serverQueue, QuorvaneServer::Thread::Task(QuorvaneServer::Thread::TaskVerb::sendSessionUpdate,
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
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    // Both conditions are needed: an unmarked session with an empty queue is merely idle and has
    // to stay.
    return pendingDeletion_ && queue.empty();
}

std::shared_ptr<Session> SessionList::create(Common::ConnectionId id, std::int32_t kind) {
    // Covers the search and the insertion, so two calls with the same identifier cannot both
    // succeed.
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

// Marks only; the session stays in the list until prune finds its queue empty. False means that no
// session has the identifier.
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
    // One object serves all sessions, so a change is not copied for each of them. Each session
    // adds its own number only when it takes the entry.
    auto shared = std::make_shared<Transaction>(std::move(transaction));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& session : sessions_) {
            session->push(serverQueue, deviceId, shared);
        }
    }
    // A session watching a busy channel is told at least this often, not only when the pass ends.
    NoticeBatch::postOverdue();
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
    // Locks are taken in the order list, list flag, session flag. Code that needs more than one of
    // them has to keep this order to avoid a deadlock.
    std::lock_guard<std::mutex> pendingLock(pendingDeletionMutex_);
    pendingDeletion_ = true;
    std::vector<Common::ConnectionId> result;
    for (const auto& session : sessions_) {
        // The sessions remain in the list and can still send what they have queued, but they
        // accept no new entries.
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
    // Drops only the list's reference. A popAll still making its texts holds its own, so the
    // session lives until that call ends.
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
            // Runs with the list's mutex held, so a broadcast waits for this text. An empty queue
            // throws code 34, whereas popAll returns an empty vector.
            return session->queue.pop();
        }
    }
    throw SessionListException(kSessionNotFound);
}

std::vector<std::string> SessionList::popAll(Common::ConnectionId id) {
    std::shared_ptr<Session> found;
    {
        // Held only to find the session: a broadcast from a channel thread holds it throughout.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& session : sessions_) {
            if (session->id == id) {
                // The copied pointer keeps the session alive after the lock is released, even if
                // prune removes it from the list in the meantime.
                found = session;
                break;
            }
        }
    }
    if (!found) {
        throw SessionListException(kSessionNotFound);
    }
    return found->queue.popAll();
}

}  // namespace Mbus::Slave::Device::MemoryUpdate
