#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "foundation/ConnectionId.h"
#include "foundation/QuorvaneSDKException.h"
#include "modbus/ThreadAnnotations.h"
#include "foundation/TaskQueue.h"
#include "foundation/ServerTask.h"

namespace Mbus::Slave::Device::Tag {
class Tag;
}

namespace Mbus::Slave::Device::MemoryUpdate {

// The server's task queue, into which a session posts one task per queued update.
using ServerQueue = ::Thread::TaskQueue<QuorvaneServer::Thread::Task>;

class QueueException : public QuorvaneSDKException {
public:
    QueueException();
    QueueException(int code, const std::string& text) : QuorvaneSDKException(code, text) {}
};

class SessionListException : public QuorvaneSDKException {
public:
    explicit SessionListException(int code);
    using QuorvaneSDKException::QuorvaneSDKException;
};

// Session kinds, compared with Data::kind.
inline constexpr std::int32_t kRegisterListSession = 0;
inline constexpr std::int32_t kTagListSession = 1;

// One change of a device's registers or tags, made once and shared by every session that sends
// it.
class Data {
public:
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    virtual ~Data() = default;

    virtual std::int32_t kind() const = 0;
    // The body as JSON text, without its "messageSequence".
    virtual std::string text() const = 0;
    // The text a session sends, numbered with its "messageSequence" (the last key). Called on
    // the service thread only, for a body shared with other sessions too.
    virtual std::string numbered(std::int32_t messageSequence);

protected:
    // `open` is a body's text without its closing brace; the number goes in as its last key.
    static std::string numberedText(std::string_view open, std::int32_t messageSequence);
};

// A run of values of one register type: {"verb", "clearRegisterList", "registerList"}. Made on
// a channel thread for every write a session watches, so it is kept as plain values and written
// out as text directly, not built as a tree of values.
class RegisterData : public Data {
public:
    RegisterData(bool post, std::uint64_t startingAddress, std::int32_t registerType);

    std::int32_t kind() const override { return kRegisterListSession; }
    std::string text() const override;
    std::string numbered(std::int32_t messageSequence) override;
    void setClearRegisterList() { clearRegisterList_ = true; }
    // The values, to which the producer appends one integer per address.
    std::vector<std::int32_t>& values() { return values_; }

private:
    // The text without its closing brace.
    std::string open() const;

    const bool post_;
    bool clearRegisterList_ = false;
    const std::uint64_t startingAddress_;
    const std::int32_t registerType_;
    std::vector<std::int32_t> values_;
};

// A body written out as text once, when it is made, and then sent as it is by every session
// that is given it, with only its "messageSequence" added: a snapshot of a large memory is held
// once as text, not as a tree of values per session.
class SharedText : public Data {
public:
    explicit SharedText(const Data& source);

    std::int32_t kind() const override { return kind_; }
    std::string text() const override { return open_ + "}"; }
    std::string numbered(std::int32_t messageSequence) override;

private:
    const std::int32_t kind_;
    // The body's text without its closing brace.
    std::string open_;
};

// Verbs of a TagData: its tags are sent whole, changed, or deleted.
inline constexpr std::int32_t kTagVerbWhole = 0;
inline constexpr std::int32_t kTagVerbChanged = 1;
inline constexpr std::int32_t kTagVerbDeleted = 2;

// Values of some tags of one device: {"verb", "tagList"}, a JSON tree built in an arena of its
// own.
class TagData : public Data {
public:
    explicit TagData(std::int32_t verb);

    std::int32_t kind() const override { return kTagListSession; }
    std::string text() const override;
    void addTag(const Tag::Tag& tag);
    std::size_t tagCount() const;

private:
    boost::json::monotonic_resource arena_;
    boost::json::object body_;
    boost::json::array* tagList_;
};

// One queued update; a broadcast shares one transaction among the queues of all its sessions.
// Its data is set once, at construction, and only read afterwards.
class Transaction {
public:
    explicit Transaction(std::shared_ptr<Data> data) : data_(std::move(data)) {}
    Transaction(Transaction&& source) = default;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    const std::shared_ptr<Data>& data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
};

// The updates waiting to be sent on one session, and that session's message numbering. Any
// thread pushes; one thread at a time, the service thread, takes the updates out.
class TransactionQueue {
public:
    TransactionQueue() = default;
    TransactionQueue(const TransactionQueue&) = delete;
    TransactionQueue& operator=(const TransactionQueue&) = delete;

    // True when the queue has turned non-empty since it was last taken out: the one push that
    // must tell the service thread.
    bool push(std::shared_ptr<Transaction> transaction);
    // The oldest update, numbered with the next "messageSequence" and serialised.
    std::string pop();
    // Every queued update, oldest first, each numbered with the next "messageSequence" and
    // serialised; none when the queue is empty. The updates are taken out in one step and
    // serialised afterwards, so that pushes meanwhile do not wait.
    std::vector<std::string> popAll();
    bool empty() const;
    std::size_t size() const;

private:
    // Called holding takeMutex_.
    std::string numbered(const Transaction& transaction);

    // One taker at a time: it numbers and serialises what it took after letting go of mutex_.
    std::mutex takeMutex_ QV_ACQUIRED_BEFORE(mutex_);
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Transaction>> transactions_ QV_GUARDED_BY(mutex_);
    bool told_ QV_GUARDED_BY(mutex_) = false;  // a push has said the queue turned non-empty
    std::deque<std::shared_ptr<Transaction>> taken_ QV_GUARDED_BY(takeMutex_);
    std::int32_t messageSequence_ QV_GUARDED_BY(takeMutex_) = 0;
};

// Holds back, on the thread that opens it, the tasks by which sessions tell the service thread
// that their queues turned non-empty, and posts them together at its flush or once the oldest has
// waited a few tens of microseconds: a channel thread that answers several masters in one pass
// wakes the service thread once for a few writes, after their replies, rather than in the middle
// of every write. Nothing is held on a thread without one.
class NoticeBatch {
public:
    NoticeBatch();
    NoticeBatch(const NoticeBatch&) = delete;
    NoticeBatch& operator=(const NoticeBatch&) = delete;
    // Flushes, should an exception have cut the pass short.
    ~NoticeBatch();

    // Posts what the batches open on this thread hold, once the outermost one flushes.
    void flush();

    // Posts the task to the queue, or holds it while a batch is open on this thread.
    static void post(ServerQueue& queue, QuorvaneServer::Thread::Task&& task);
    // Posts what this thread holds once the oldest of it has waited long enough, so that a long
    // pass does not keep its sessions waiting to its end. Called after each broadcast.
    static void postOverdue();
};

// One live WebSocket session that watches the registers or the tags of one device.
class Session {
public:
    Session(Common::ConnectionId id, std::int32_t kind) : id(id), kind(kind) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queues the transaction, or drops it when the session is closing or watches the other kind.
    // Posts a server task only when the queue turns non-empty: the service thread then sends
    // everything queued by the time it takes the queue out.
    void push(ServerQueue* serverQueue, std::int32_t deviceId,
              const std::shared_ptr<Transaction>& transaction);
    void markPendingDeletion();
    bool isPendingDeletion() const;
    // True when the session is marked and nothing is queued; no push can be in flight then.
    bool isDrained();

    const Common::ConnectionId id;
    TransactionQueue queue;
    const std::int32_t kind;

private:
    // A push holds it throughout, so that a session found marked and drained stays drained.
    mutable std::mutex pendingDeletionMutex_;
    bool pendingDeletion_ QV_GUARDED_BY(pendingDeletionMutex_) = false;
};

// The live sessions of one device, in order of creation. Every walk and change holds the list
// mutex, which a device takes after its memory and write mutexes.
class SessionList {
public:
    SessionList() = default;
    SessionList(const SessionList&) = delete;
    SessionList& operator=(const SessionList&) = delete;

    std::shared_ptr<Session> create(Common::ConnectionId id, std::int32_t kind);
    bool markPendingDeletion(Common::ConnectionId id);
    // Pushes one shared transaction, made from the given one, to every session.
    void broadcast(Transaction&& transaction, ServerQueue* serverQueue, std::int32_t deviceId);
    void broadcast(std::shared_ptr<Data> data, ServerQueue* serverQueue, std::int32_t deviceId);

    std::size_t count() const;
    bool contains(Common::ConnectionId id) const;
    std::vector<Common::ConnectionId> ids() const;
    // Marks the list and every session pending deletion; returns the sessions' ids in order.
    std::vector<Common::ConnectionId> prepareDeletion();
    bool isPendingDeletion() const;
    // Removes the sessions that are marked and drained.
    void prune();
    // True while a session marked for deletion is still in the list: the next prune has work.
    bool holdsMarkedSession() const;
    // The next queued update of the session with that id (code 23 when there is none).
    std::string pop(Common::ConnectionId id);
    // Every queued update of the session with that id, numbered and serialised (code 23 when
    // there is no such session). The list is locked only to find the session.
    std::vector<std::string> popAll(Common::ConnectionId id);

private:
    mutable std::mutex mutex_ QV_ACQUIRED_BEFORE(pendingDeletionMutex_);
    std::list<std::shared_ptr<Session>> sessions_ QV_GUARDED_BY(mutex_);
    mutable std::mutex pendingDeletionMutex_;
    bool pendingDeletion_ QV_GUARDED_BY(pendingDeletionMutex_) = false;
};

}  // namespace Mbus::Slave::Device::MemoryUpdate
