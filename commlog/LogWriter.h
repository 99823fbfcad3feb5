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
#include "commlog/LocalTimeText.h"
#include "commlog/LogRow.h"
#include "foundation/Entry.h"

class SQLite_Backend_Prealloc;

namespace CommunicationsLog {

class LogDatabase;

// Stores the frames of every channel from a thread of its own. `write` copies the frame into a
// bounded queue and returns, so that a Modbus thread never waits for the database; the writer
// thread stores the frames in the order in which they were queued and commits the open
// transaction once it is a second old, also when no further frame arrives.
//
// A frame that finds the queue full is lost and reported. A queued frame is stored unless the
// database refuses it; while another connection holds the file locked it is tried again, and the
// queue absorbs what arrives meanwhile. A stop stores the backlog for at most stopRetryLimit and
// reports the rest lost.
class LogWriter {
public:
    // Frames the queue holds: some five seconds of one TCP channel answering 32 masters at full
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

    // Starts the writer thread. `report` must outlive the writer.
    LogWriter(std::shared_ptr<LogDatabase> database, FailureReport& report,
              std::size_t capacity = defaultCapacity);
    // The same for a database file that the caller opened, used as it is.
    LogWriter(std::shared_ptr<SQLite_Backend_Prealloc> backend, FailureReport& report,
              std::size_t capacity = defaultCapacity);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues a copy of the frame and deletes the entry; never waits for the database.
    // Thread-safe. Once stopped, frames are ignored.
    void write(EntryPtr entry);
    // Returns once every frame written before the call has been stored, or reported lost.
    void waitUntilStored();
    // The same, then commits the open transaction.
    void flush();
    // Refuses further frames, stores the queued ones, commits, and ends the writer thread, which
    // lets go of the backend. Idempotent.
    void stop();

    // Frames lost because the queue was full.
    std::uint64_t droppedFrames() const;
    // Frames in the queue that the writer thread has not taken yet.
    std::size_t queuedFrames() const;

private:
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
        std::size_t used = 0;
    };

    Block newBlock(std::size_t atLeast);
    void waitFor(bool commit);
    void run();
    void storeBlocks(const std::vector<Block>& blocks);
    void storeRows(const LogRow* rows, std::size_t count);
    void storeOne(const LogRow& row);
    void commitIfDue(bool force);
    void lost(const std::exception& error);
    // Once a stop has stored for stopRetryLimit, the rest is reported lost untried.
    bool stopTimeRanOut();

    std::shared_ptr<LogDatabase> backend;
    FailureReport& report;
    const std::size_t capacity;
    const std::size_t wakeThreshold;

    mutable std::mutex mutex;
    std::condition_variable wake;  // the writer thread waits on it
    std::condition_variable done;  // callers of waitUntilStored and flush wait on it
    // Guarded by mutex:
    std::vector<Block> filling;  // queued frames, in order; the last block takes the next one
    std::vector<Block> spare;    // emptied blocks kept for reuse
    std::size_t queued = 0;
    std::uint64_t dropped = 0;
    bool closed = false;
    bool writerWaiting = false;
    bool writerIdle = false;  // waiting without a timeout: the next frame must wake it
    bool writerEnded = false;
    std::uint64_t storeRequests = 0;
    std::uint64_t storesDone = 0;
    std::uint64_t flushRequests = 0;
    std::uint64_t flushesDone = 0;

    // Read by the writer thread while it retries a locked file.
    std::atomic<bool> stopRequested{false};
    // Writer thread only:
    LocalTimeText timeText;
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    const std::string* abandoned = nullptr;  // why the stop gave up: the rest is reported lost untried

    std::mutex stopMutex;  // one stop at a time joins the thread
    std::thread thread;
};

}  // namespace CommunicationsLog
