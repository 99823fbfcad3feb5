#include "commlog/LogWriter.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "commlog/LocalTimeText.h"
#include "commlog/LogDatabase.h"
#include "commlog/SQLite_Backend_Prealloc.h"

namespace CommunicationsLog {

namespace {

constexpr std::size_t blockSize = 64 * 1024;
constexpr std::size_t spareBlocks = 16;
constexpr std::size_t frameAlignment = alignof(std::int64_t);

const std::string queueFullReason = "the queue to the database is full";
const std::string lockedAtStopReason = "the database stayed locked while the log was stopped";
const std::string stopTimeReason = "the stop's time for storing the backlog ran out";

// A frame in the queue: this header, then the texts and raw bytes one after the other.
struct FrameHeader {
    std::int64_t utcMicroseconds;
    std::int32_t unitId;
    std::uint32_t length;  // raw bytes; 0 for a frame without any
    std::uint32_t directionSize;
    std::uint32_t protocolSize;
    std::uint32_t masterSize;
    std::uint32_t channelNameSize;
    std::uint32_t errorMessageSize;
    std::uint16_t transactionId;
    std::uint16_t protocolId;
    std::uint8_t functionCode;
};

std::size_t aligned(std::size_t size) {
    return (size + frameAlignment - 1) / frameAlignment * frameAlignment;
}

std::size_t packedSize(const Entry& entry) {
    return aligned(sizeof(FrameHeader) + entry.direction.size() + entry.protocol.size() +
                   entry.master.size() + entry.channelName.size() + entry.errorMessage.size() +
                   entry.rawMessage.size());
}

std::byte* put(std::byte* out, const void* bytes, std::size_t size) {
    if (size != 0) {
        std::memcpy(out, bytes, size);
    }
    return out + size;
}

void pack(const Entry& entry, std::int64_t utcMicroseconds, std::byte* out) {
    FrameHeader header{};
    header.utcMicroseconds = utcMicroseconds;
    header.unitId = entry.unitId;
    header.length = static_cast<std::uint32_t>(entry.rawMessage.size());
    header.directionSize = static_cast<std::uint32_t>(entry.direction.size());
    header.protocolSize = static_cast<std::uint32_t>(entry.protocol.size());
    header.masterSize = static_cast<std::uint32_t>(entry.master.size());
    header.channelNameSize = static_cast<std::uint32_t>(entry.channelName.size());
    header.errorMessageSize = static_cast<std::uint32_t>(entry.errorMessage.size());
    header.transactionId = entry.transactionId;
    header.protocolId = entry.protocolId;
    header.functionCode = entry.functionCode;
    out = put(out, &header, sizeof header);
    out = put(out, entry.direction.data(), entry.direction.size());
    out = put(out, entry.protocol.data(), entry.protocol.size());
    out = put(out, entry.master.data(), entry.master.size());
    out = put(out, entry.channelName.data(), entry.channelName.size());
    out = put(out, entry.errorMessage.data(), entry.errorMessage.size());
    put(out, entry.rawMessage.data(), entry.rawMessage.size());
}

// Reads the frame at `in` into `row`, whose texts then point into the queue; returns the size of
// the frame.
std::size_t unpack(const std::byte* in, LogRow& row, std::int64_t& utcMicroseconds) {
    FrameHeader header;
    std::memcpy(&header, in, sizeof header);
    const char* text = reinterpret_cast<const char*>(in + sizeof header);
    auto take = [&text](std::uint32_t size) {
        std::string_view taken(text, size);
        text += size;
        return taken;
    };
    utcMicroseconds = header.utcMicroseconds;
    row.direction = take(header.directionSize);
    row.protocol = take(header.protocolSize);
    row.master = take(header.masterSize);
    row.channelName = take(header.channelNameSize);
    row.errorMessage = take(header.errorMessageSize);
    row.rawMessage = header.length != 0 ? text : nullptr;
    text += header.length;
    row.length = header.length;
    row.unitId = header.unitId;
    row.transactionId = header.transactionId;
    row.protocolId = header.protocolId;
    row.functionCode = static_cast<signed char>(header.functionCode);
    return aligned(static_cast<std::size_t>(reinterpret_cast<const std::byte*>(text) - in));
}

std::int64_t nowUtcMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
      capacity(capacity),
      wakeThreshold(std::clamp<std::size_t>(capacity / 4, 1, 4096)) {
    thread = std::thread(&LogWriter::run, this);
}

LogWriter::~LogWriter() { stop(); }

LogWriter::Block LogWriter::newBlock(std::size_t atLeast) {
    if (!spare.empty() && spare.back().size >= atLeast) {
        Block block = std::move(spare.back());
        spare.pop_back();
        block.used = 0;
        return block;
    }
    Block block;
    block.size = std::max(blockSize, atLeast);
    block.bytes.reset(new std::byte[block.size]);
    return block;
}

void LogWriter::write(EntryPtr entry) {
    if (!entry) {
        return;
    }
    // Stamped here, when the frame is logged, and turned into local time by the writer thread.
    const std::int64_t stamp = nowUtcMicroseconds();
    const std::size_t size = packedSize(*entry);
    bool full = false;
    bool wakeWriter = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return;
        }
        if (queued < capacity &&
            (filling.empty() || filling.back().size - filling.back().used < size)) {
            try {
                filling.push_back(newBlock(size));
            } catch (const std::bad_alloc&) {
                // Counted as a full queue: the channel thread must not see the log fail.
                full = true;
            }
        }
        if (queued >= capacity || full) {
            ++dropped;
            full = true;
        } else {
            Block& block = filling.back();
            pack(*entry, stamp, block.bytes.get() + block.used);
            block.used += size;
            ++queued;
            wakeWriter = writerWaiting && (writerIdle || queued == wakeThreshold);
        }
    }
    if (wakeWriter) {
        wake.notify_one();
    }
    if (full) {
        report.lost(queueFullReason);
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
    std::lock_guard<std::mutex> stopping(stopMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        stopRequested = true;
    }
    wake.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
}

std::uint64_t LogWriter::droppedFrames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
}

std::size_t LogWriter::queuedFrames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queued;
}

void LogWriter::run() {
    std::vector<Block> batch;
    for (;;) {
        std::uint64_t storeTarget = 0;
        std::uint64_t flushTarget = 0;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (filling.empty() && !stopRequested && storeRequests == storesDone &&
                   flushRequests == flushesDone) {
                // With nothing open and nothing to report, there is nothing to do until a frame
                // arrives; otherwise the open transaction must be committed when it is due.
                writerIdle = !backend->hasOpenTransaction() && !report.hasUnreported() &&
                             !backend->wantsAttention();
                writerWaiting = true;
                bool timedOut = false;
                if (writerIdle) {
                    wake.wait(lock);
                } else {
                    timedOut = wake.wait_for(lock, pollInterval) == std::cv_status::timeout;
                }
                writerWaiting = false;
                writerIdle = false;
                if (timedOut) {
                    break;
                }
            }
            batch.swap(filling);
            queued = 0;
            storeTarget = storeRequests;
            flushTarget = flushRequests;
            stopping = stopRequested;
        }
        storeBlocks(batch);
        commitIfDue(flushTarget != flushesDone || stopping);
        report.poll();

        {
            std::lock_guard<std::mutex> lock(mutex);
            for (Block& block : batch) {
                if (spare.size() < spareBlocks && block.size == blockSize) {
                    spare.push_back(std::move(block));
                }
            }
            batch.clear();
            storesDone = storeTarget;
            flushesDone = flushTarget;
            if (stopping && filling.empty()) {
                writerEnded = true;
            }
        }
        done.notify_all();
        if (stopping && writerEnded) {
            break;
        }
    }
    // The backend commits what is still open and closes the file when the last owner lets go.
    try {
        backend.reset();
    } catch (const std::exception& error) {
        lost(error);
    }
    report.reportNow();
}

void LogWriter::storeBlocks(const std::vector<Block>& blocks) {
    LogRow rows[SQLite_Backend_Prealloc::batchRows];
    char dateTimes[SQLite_Backend_Prealloc::batchRows][LocalTimeText::capacity];
    std::size_t count = 0;
    for (const Block& block : blocks) {
        std::size_t offset = 0;
        while (offset < block.used) {
            std::int64_t stamp = 0;
            LogRow& row = rows[count];
            offset += unpack(block.bytes.get() + offset, row, stamp);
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
    if (!stopRequested) {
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
