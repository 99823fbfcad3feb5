#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commlog/FailureReport.h"
#include "commlog/FrameQueue.h"
#include "commlog/LocalTimeText.h"
#include "commlog/LogRow.h"
#include "foundation/Entry.h"

class SQLite_Backend_Prealloc;

namespace CommunicationsLog {

class LogDatabase;

// Stores the frames of every channel from a thread of its own. `write` copies the frame into a
// queue of the calling thread's own and returns, so that a Modbus thread never waits for the
// database nor for another channel; the writer thread stores the frames of each thread in the
// order in which they were written and commits the open transaction once it is a second old, also
// when no further frame arrives.
//
// The queues together hold at most `capacity` frames. A frame that finds them full is lost and
// reported. A queued frame is stored unless the database refuses it; while another connection
// holds the file locked it is tried again, and the queues absorb what arrives meanwhile. A stop
// stores the backlog for at most stopRetryLimit and reports the rest lost.
class LogWriter {
public:
    // Frames the queues hold: some five seconds of one TCP channel answering 32 masters at full
    // speed, at about 100 bytes a frame.
    static constexpr std::size_t defaultCapacity = std::size_t{1} << 20;
    // How often the writer thread looks for frames and for a transaction that is due, while a
    // transaction is open; producers wake it earlier only when frames pile up. Seldom: a writer
    // that wakes every few milliseconds measurably slows a channel answering one master in lock
    // step, whose own wake-ups it delays.
    static constexpr std::chrono::milliseconds pollInterval{100};
    // How long a stop goes on storing what is still queued (also into a file that another
    // connection holds locked).
    static constexpr std::chrono::seconds stopRetryLimit{5};
    // How far below the process's nice value the writer thread runs, where it may.
    static constexpr int writerNiceBoost = 10;

    // Starts the writer thread. `report` must outlive the writer.
    LogWriter(std::shared_ptr<LogDatabase> database, FailureReport& report,
              std::size_t capacity = defaultCapacity);
    // The same for a database file that the caller opened, used as it is.
    LogWriter(std::shared_ptr<SQLite_Backend_Prealloc> backend, FailureReport& report,
              std::size_t capacity = defaultCapacity);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues a copy of the frame and deletes the entry; never waits for the database, and takes
    // no lock that another writing thread takes, except on a thread's first frame. Thread-safe.
    // Once stopped, frames are ignored.
    void write(EntryPtr entry);
    // Returns once every frame written before the call has been stored, or reported lost.
    void waitUntilStored();
    // The same, then commits the open transaction.
    void flush();
    // Refuses further frames, stores the queued ones, commits, and ends the writer thread, which
    // lets go of the backend. Idempotent.
    void stop();

    // Frames lost because the queues were full.
    std::uint64_t droppedFrames() const;
    // Frames in the queues that the writer thread has not taken yet.
    std::size_t queuedFrames() const;

    // The queue of one writing thread, shared between that thread and the writer thread.
    struct Producer;

private:
    Producer* producerOfThisThread();
    std::size_t reserve(bool& roomLow);
    void wakeIfDue(const Producer& producer, bool roomLow);
    void waitFor(bool commit);
    void run();
    void adoptProducers(std::vector<std::shared_ptr<Producer>>& mine);
    bool anyPublished(const std::vector<std::shared_ptr<Producer>>& mine) const;
    void waitForWork(const std::vector<std::shared_ptr<Producer>>& mine);
    void retireAbandoned(std::vector<std::shared_ptr<Producer>>& mine);
    void storeSpans(const std::vector<FrameQueue::Span>& spans);
    void storeRows(const LogRow* rows, std::size_t count);
    void storeOne(const LogRow& row);
    void commitIfDue(bool force);
    void lost(const std::exception& error);
    // Once a stop has stored for stopRetryLimit, the rest is reported lost untried.
    bool stopTimeRanOut();

    std::shared_ptr<LogDatabase> backend;
    FailureReport& report;
    const std::uint64_t id;  // tells this writer's queues from those of one at the same address
    const std::size_t capacity;
    const std::size_t wakeThreshold;
    const std::size_t grant;  // room a producer reserves at once

    // Frames the queues may still take, less what producers have reserved and not yet used.
    std::atomic<std::size_t> room;
    std::atomic<bool> closed{false};
    // Set while the writer thread waits; a producer that finds its frames due clears it and
    // wakes the writer, once.
    std::atomic<bool> writerWaiting{false};
    std::atomic<bool> writerIdle{false};  // waiting without a timeout: the next frame must wake it

    mutable std::mutex producersMutex;
    std::vector<std::shared_ptr<Producer>> producers;  // guarded by producersMutex
    std::atomic<bool> producersChanged{false};
    std::atomic<std::uint64_t> retiredDropped{0};  // of producers whose thread has ended

    std::mutex mutex;
    std::condition_variable wake;  // the writer thread waits on it
    std::condition_variable done;  // callers of waitUntilStored and flush wait on it
    // Guarded by mutex:
    bool wakeRequested = false;
    bool stopRequested = false;
    bool writerEnded = false;
    std::uint64_t storeRequests = 0;
    std::uint64_t storesDone = 0;
    std::uint64_t flushRequests = 0;
    std::uint64_t flushesDone = 0;

    // Read by the writer thread while it retries a locked file.
    std::atomic<bool> stopping{false};
    // Writer thread only:
    LocalTimeText timeText;
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    const std::string* abandoned = nullptr;  // why the stop gave up: the rest is reported lost untried

    std::mutex stopMutex;  // one stop at a time joins the thread
    std::thread thread;
};

}  // namespace CommunicationsLog
