#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commlog/LogRow.h"
#include "foundation/Entry.h"

namespace CommunicationsLog {

// The frames of one producer thread on their way to the log's writer thread, without a lock:
// the producer packs each frame at the end of the last of a chain of blocks and then publishes
// how far it has written; the writer takes what is published and frees the blocks it has read.
// Exactly one thread pushes and exactly one thread takes at a time.
class FrameQueue {
public:
    // A run of packed frames in one block, taken by the writer.
    struct Span {
        const std::byte* begin = nullptr;
        const std::byte* end = nullptr;
        std::size_t frames = 0;
    };

    FrameQueue();
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Producer side. Packs a copy of the frame, stamped `utcMicroseconds`; false, having queued
    // nothing, when no memory could be had for it.
    bool push(const Entry& entry, std::int64_t utcMicroseconds);

    // Writer side. Appends what is published to `spans`, in order, and returns the number of
    // frames; the spans stay readable until the next call of release.
    std::size_t take(std::vector<Span>& spans);
    // Frees the blocks that every span taken so far has come to the end of.
    void release();
    // Published frames that take has not taken yet.
    bool hasPublished() const;

    // Reads the packed frame at `in` into `row`, whose texts then point into the queue; returns
    // the size of the frame.
    static std::size_t unpack(const std::byte* in, LogRow& row, std::int64_t& utcMicroseconds);

private:
    struct Block;

    Block* newBlock(std::size_t atLeast);

    // Emptied blocks on their way back from the writer to the producer, so that the producer
    // reuses them rather than allocating: memory freed on another thread than the one that
    // allocated it costs the allocator far more, down to unmapping whole heaps.
    static constexpr std::size_t spareSlots = 8;
    Block* spares[spareSlots] = {};
    std::atomic<std::size_t> sparesReturned{0};  // written by the writer
    std::atomic<std::size_t> sparesReused{0};    // written by the producer

    // Producer only:
    Block* tail;
    // Writer only:
    Block* head;
    std::size_t readOffset = 0;
    std::size_t readFrames = 0;
    std::vector<Block*> finished;  // read to their end, freed by release
};

}  // namespace CommunicationsLog
