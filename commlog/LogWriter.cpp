#include "commlog/LogWriter.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "commlog/LocalTimeText.h"
#include "commlog/LogDatabase.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace CommunicationsLog {

struct LogWriter::Producer {
    FrameQueue queue;
    // Set by the producer around each write, so that a stop can wait for a frame that found
    // the writer open.
    std::atomic<bool> writing{false};
    // The producer's thread has ended: once its queue is empty the writer lets go of it, and
    // gives back the room it had reserved.
    std::atomic<bool> abandoned{false};
    std::atomic<std::size_t> unusedRoom{0};
    // The writer thread has ended: the producer's thread forgets the queue.
    std::atomic<bool> writerEnded{false};
    // Written by the producer only:
    std::atomic<std::uint64_t> pushed{0};
    std::atomic<std::uint64_t> dropped{0};
    std::size_t reserved = 0;
    // Written by the writer thread only:
    std::atomic<std::uint64_t> taken{0};
};

namespace {

const std::string queueFullReason = "the queue to the database is full";
const std::string lockedAtStopReason = "the database stayed locked while the log was stopped";
const std::string stopTimeReason = "the stop's time for storing the backlog ran out";

std::atomic<std::uint64_t> nextWriterId{1};

// The queues of the calling thread, one per writer it has written to.
struct ThreadQueues {
    struct Slot {
        std::uint64_t writer;
        std::shared_ptr<LogWriter::Producer> producer;
    };

    ThreadQueues() = default;
    ThreadQueues(const ThreadQueues&) = delete;
    ThreadQueues& operator=(const ThreadQueues&) = delete;
    ~ThreadQueues() {
        for (Slot& slot : slots) {
            slot.producer->unusedRoom.store(slot.producer->reserved, std::memory_order_relaxed);
            slot.producer->abandoned.store(true, std::memory_order_release);
        }
    }

    std::vector<Slot> slots;
};

thread_local ThreadQueues threadQueues;

std::int64_t nowUtcMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One writer stores the frames of every channel. Among a hundred busy channel threads it would
// get a channel's share of the processor and the queues would overflow, so it asks for the
// weight of several: as far as the process may lower the nice value (with CAP_SYS_NICE, or as
// RLIMIT_NICE allows, which the service unit sets). Left as it is where neither allows it.
void raiseWriterPriority() {
    const pid_t thread = ::gettid();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (current == -1 && errno != 0) {
        return;
    }
    int target = std::max(current - LogWriter::writerNiceBoost, -20);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), target) == 0) {
        return;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return;
    }
    const int lowest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    target = std::max(target, lowest);
    if (target < current) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), target);
    }
}

bool isLocked(const SQLiteException& error) {
    const int primary = error.sqliteResult & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

LogWriter::LogWriter(std::shared_ptr<SQLite_Backend_Prealloc> backend, FailureReport& report,
                     std::size_t capacity)
    : LogWriter(std::make_shared<LogDatabase>(std::move(backend)), report, capacity) {}

LogWriter::LogWriter(std::shared_ptr<LogDatabase> database, FailureReport& report,
                     std::size_t capacity)
    : backend(std::move(database)),
      report(report),
      id(nextWriterId.fetch_add(1, std::memory_order_relaxed)),
      capacity(capacity),
      wakeThreshold(std::clamp<std::size_t>(capacity / 4, 1, 4096)),
      // Small against the whole, so that room reserved by quiet threads is never missed.
      grant(std::clamp<std::size_t>(capacity / 1024, 1, 256)),
      room(capacity) {
    thread = std::thread(&LogWriter::run, this);
}

LogWriter::~LogWriter() { stop(); }

LogWriter::Producer* LogWriter::producerOfThisThread() {
    std::vector<ThreadQueues::Slot>& slots = threadQueues.slots;
    for (const ThreadQueues::Slot& slot : slots) {
        if (slot.writer == id) {
            return slot.producer.get();
        }
    }
    // The thread's first frame for this writer: queues of writers that have ended go first.
    std::erase_if(slots, [](const ThreadQueues::Slot& slot) {
        return slot.producer->writerEnded.load(std::memory_order_acquire);
    });
    try {
        auto producer = std::make_shared<Producer>();
        {
            std::lock_guard<std::mutex> lock(producersMutex);
            if (closed.load(std::memory_order_seq_cst)) {
                return nullptr;
            }
            producers.push_back(producer);
            producersChanged.store(true, std::memory_order_release);
        }
        slots.push_back(ThreadQueues::Slot{id, producer});
        return producer.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t LogWriter::reserve(bool& roomLow) {
    std::size_t available = room.load(std::memory_order_relaxed);
    std::size_t share = 0;
    do {
        if (available == 0) {
            return 0;
        }
        share = std::min(grant, available);
    } while (!room.compare_exchange_weak(available, available - share, std::memory_order_relaxed));
    roomLow = available - share < capacity / 2;
    return share;
}

void LogWriter::write(EntryPtr entry) {
    if (!entry) {
        return;
    }
    // Stamped here, when the frame is logged, and turned into local time by the writer thread.
    const std::int64_t stamp = nowUtcMicroseconds();
    Producer* producer = producerOfThisThread();
    if (producer == nullptr) {
        if (!closed.load(std::memory_order_relaxed)) {
            // No memory for a queue: counted as a full queue, as the channel must go on.
            retiredDropped.fetch_add(1, std::memory_order_relaxed);
            report.lost(queueFullReason);
        }
        return;
    }
    producer->writing.store(true, std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst)) {
        producer->writing.store(false, std::memory_order_release);
        return;
    }
    bool roomLow = false;
    if (producer->reserved == 0) {
        producer->reserved = reserve(roomLow);
    }
    const bool queued = producer->reserved != 0 && producer->queue.push(*entry, stamp);
    if (queued) {
        --producer->reserved;
        producer->pushed.store(producer->pushed.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    } else {
        producer->dropped.store(producer->dropped.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
    }
    producer->writing.store(false, std::memory_order_release);
    if (queued) {
        wakeIfDue(*producer, roomLow);
    } else {
        report.lost(queueFullReason);
    }
}

void LogWriter::wakeIfDue(const Producer& producer, bool roomLow) {
    // Most frames end here: the writer is busy or will look in on its own before long.
    if (!writerWaiting.load(std::memory_order_seq_cst)) {
        return;
    }
    const bool due = writerIdle.load(std::memory_order_relaxed) || roomLow ||
                     producer.pushed.load(std::memory_order_relaxed) -
                             producer.taken.load(std::memory_order_relaxed) >=
                         wakeThreshold;
    if (due && writerWaiting.exchange(false, std::memory_order_seq_cst)) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wakeRequested = true;
        }
        wake.notify_one();
    }
}

void LogWriter::waitFor(bool commit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (writerEnded) {
        return;
    }
    const std::uint64_t ticket = commit ? ++flushRequests : ++storeRequests;
    wake.notify_one();
    done.wait(lock, [&] { return writerEnded || (commit ? flushesDone : storesDone) >= ticket; });
}

void LogWriter::waitUntilStored() { waitFor(false); }

void LogWriter::flush() { waitFor(true); }

void LogWriter::stop() {
    std::lock_guard<std::mutex> oneStop(stopMutex);
    {
        std::lock_guard<std::mutex> producersLock(producersMutex);
        closed.store(true, std::memory_order_seq_cst);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
}

std::uint64_t LogWriter::droppedFrames() const {
    std::uint64_t dropped = retiredDropped.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(producersMutex);
    for (const auto& producer : producers) {
        dropped += producer->dropped.load(std::memory_order_relaxed);
    }
    return dropped;
}

std::size_t LogWriter::queuedFrames() const {
    std::uint64_t queued = 0;
    std::lock_guard<std::mutex> lock(producersMutex);
    for (const auto& producer : producers) {
        // Taken first: a frame counted as taken has been counted as pushed.
        const std::uint64_t taken = producer->taken.load(std::memory_order_acquire);
        queued += producer->pushed.load(std::memory_order_acquire) - taken;
    }
    return static_cast<std::size_t>(queued);
}

void LogWriter::adoptProducers(std::vector<std::shared_ptr<Producer>>& mine) {
    if (!producersChanged.exchange(false, std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(producersMutex);
    mine = producers;
}

bool LogWriter::anyPublished(const std::vector<std::shared_ptr<Producer>>& mine) const {
    return std::any_of(mine.begin(), mine.end(),
                       [](const auto& producer) { return producer->queue.hasPublished(); });
}

void LogWriter::waitForWork(const std::vector<std::shared_ptr<Producer>>& mine) {
    // With nothing open and nothing to report, there is nothing to do until a frame arrives;
    // otherwise the open transaction must be committed when it is due.
    const bool idle = !backend->hasOpenTransaction() && !report.hasUnreported() &&
                      !backend->wantsAttention();
    std::unique_lock<std::mutex> lock(mutex);
    auto requested = [this] {
        return wakeRequested || stopRequested || storeRequests != storesDone ||
               flushRequests != flushesDone;
    };
    if (requested()) {
        wakeRequested = false;
        return;
    }
    writerIdle.store(idle, std::memory_order_relaxed);
    writerWaiting.store(true, std::memory_order_seq_cst);
    // A frame published before the producer could see the writer waiting is found here; one
    // published after it wakes the writer (FrameQueue::push).
    if (!anyPublished(mine) && !producersChanged.load(std::memory_order_acquire)) {
        if (idle) {
            wake.wait(lock, requested);
        } else {
            wake.wait_for(lock, pollInterval, requested);
        }
    }
    writerWaiting.store(false, std::memory_order_seq_cst);
    wakeRequested = false;
}

void LogWriter::retireAbandoned(std::vector<std::shared_ptr<Producer>>& mine) {
    std::vector<Producer*> retired;
    for (const auto& producer : mine) {
        // Abandoned first: every frame of the ended thread is published by then.
        if (producer->abandoned.load(std::memory_order_acquire) &&
            !producer->queue.hasPublished()) {
            retired.push_back(producer.get());
        }
    }
    if (retired.empty()) {
        return;
    }
    auto isRetired = [&retired](const std::shared_ptr<Producer>& producer) {
        return std::find(retired.begin(), retired.end(), producer.get()) != retired.end();
    };
    std::lock_guard<std::mutex> lock(producersMutex);
    for (Producer* producer : retired) {
        room.fetch_add(producer->unusedRoom.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
        retiredDropped.fetch_add(producer->dropped.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    }
    std::erase_if(producers, isRetired);
    std::erase_if(mine, isRetired);
}

void LogWriter::run() {
    // Named, so that its share of the process shows in top and perf.
    pthread_setname_np(pthread_self(), "commlog writer");
    raiseWriterPriority();
    std::vector<std::shared_ptr<Producer>> mine;
    std::vector<FrameQueue::Span> spans;
    for (;;) {
        adoptProducers(mine);
        if (!anyPublished(mine)) {
            waitForWork(mine);
            adoptProducers(mine);
        }
        std::uint64_t storeTarget = 0;
        std::uint64_t flushTarget = 0;
        bool stopNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            storeTarget = storeRequests;
            flushTarget = flushRequests;
            stopNow = stopRequested;
        }
        if (stopNow) {
            // No queue is made once the writer is closed; a frame that found it open is
            // published before its producer lets go of `writing`.
            adoptProducers(mine);
            for (const auto& producer : mine) {
                while (producer->writing.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
            }
        }
        for (const auto& producer : mine) {
            const std::size_t taken = producer->queue.take(spans);
            if (taken != 0) {
                producer->taken.store(producer->taken.load(std::memory_order_relaxed) + taken,
                                      std::memory_order_release);
                room.fetch_add(taken, std::memory_order_relaxed);
            }
        }
        storeSpans(spans);
        spans.clear();
        for (const auto& producer : mine) {
            producer->queue.release();
        }
        commitIfDue(flushTarget != flushesDone || stopNow);
        report.poll();
        retireAbandoned(mine);

        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            storesDone = storeTarget;
            flushesDone = flushTarget;
            if (stopNow && !anyPublished(mine)) {
                writerEnded = true;
                ended = true;
            }
        }
        done.notify_all();
        if (ended) {
            break;
        }
    }
    for (const auto& producer : mine) {
        producer->writerEnded.store(true, std::memory_order_release);
    }
    // The backend commits what is still open and closes the file when the last owner lets go.
    try {
        backend.reset();
    } catch (const std::exception& error) {
        lost(error);
    }
    report.reportNow();
}

void LogWriter::storeSpans(const std::vector<FrameQueue::Span>& spans) {
    LogRow rows[SQLite_Backend_Prealloc::batchRows];
    char dateTimes[SQLite_Backend_Prealloc::batchRows][LocalTimeText::capacity];
    std::size_t count = 0;
    for (const FrameQueue::Span& span : spans) {
        for (const std::byte* frame = span.begin; frame < span.end;) {
            std::int64_t stamp = 0;
            LogRow& row = rows[count];
            frame += FrameQueue::unpack(frame, row, stamp);
            const std::size_t length = timeText.format(stamp, dateTimes[count]);
            row.dateTime = std::string_view(dateTimes[count], length);
            if (++count == SQLite_Backend_Prealloc::batchRows) {
                storeRows(rows, count);
                count = 0;
            }
        }
    }
    storeRows(rows, count);
}

bool LogWriter::stopTimeRanOut() {
    if (!stopping) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!giveUpAt) {
        giveUpAt = now + stopRetryLimit;
    }
    return now >= *giveUpAt;
}

void LogWriter::storeRows(const LogRow* rows, std::size_t count) {
    if (abandoned == nullptr && count != 0 && stopTimeRanOut()) {
        abandoned = &stopTimeReason;
    }
    if (count == SQLite_Backend_Prealloc::batchRows && abandoned == nullptr) {
        bool stored = false;
        try {
            stored = backend->storeBatch(rows);
        } catch (const std::exception&) {
            // Stored one by one below, where a failure is told for the row it belongs to.
        }
        if (stored) {
            commitIfDue(false);
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        storeOne(rows[i]);
    }
}

void LogWriter::storeOne(const LogRow& row) {
    for (;;) {
        if (abandoned != nullptr) {
            report.lost(*abandoned);
            return;
        }
        try {
            backend->store(row);
            return;
        } catch (const SQLiteException& error) {
            if (!isLocked(error)) {
                lost(error);
                return;
            }
            // Another connection holds the file locked: the busy wait of the connection has
            // passed already. Tried again, unless a stop has waited long enough.
            if (stopTimeRanOut()) {
                abandoned = &lockedAtStopReason;
                lost(error);
                return;
            }
            report.poll();
            std::this_thread::sleep_for(pollInterval);
        } catch (const std::exception& error) {
            lost(error);
            return;
        }
    }
}

void LogWriter::commitIfDue(bool force) {
    try {
        if (force) {
            backend->flush();
        } else {
            backend->commitIfDue();
        }
    } catch (const std::exception& error) {
        lost(error);
    }
}

void LogWriter::lost(const std::exception& error) { report.lost(describeFailure(error)); }

}  // namespace CommunicationsLog
