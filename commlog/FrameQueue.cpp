/*
 * Carries log frames from one producer at a time to one writer thread through a chain of memory
 * blocks, without a lock. push packs an entry into the last block and publishes the new totals in
 * one atomic; take turns what was published since the last call into spans, and unpack reads the
 * frames out of a span one by one. The spans point into the blocks, so release may be called only
 * when the writer has finished with them. It hands emptied blocks back to the producer through a
 * ring of spares, so that steady traffic needs few allocations.
 */
#include "commlog/FrameQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace CommunicationsLog {

namespace {

// A larger frame gets a block of its own size; blocks of exactly this size are the ones kept for
// reuse.
constexpr std::size_t blockSize = 64 * 1024;
constexpr std::size_t frameAlignment = alignof(std::int64_t);
// A block's published state holds its frame count above its byte count, so that the writer
// reads both at once.
constexpr int frameShift = 40;
// The low 40 bits hold the bytes and the upper 24 the frames: 3 frames in 200 bytes are 3 << 40 |
// 200.
constexpr std::uint64_t byteMask = (std::uint64_t{1} << frameShift) - 1;

// A frame in the queue: this header, then the texts and raw bytes one after the other.
struct FrameHeader {
    std::int64_t utcMicroseconds;
    std::int32_t unitId;
    std::uint32_t length;  // raw bytes; 0 for a frame without any
    // The sizes of the texts, in the order in which pack writes them and unpack must take them.
    std::uint32_t directionSize;
    std::uint32_t protocolSize;
    std::uint32_t masterSize;
    std::uint32_t channelNameSize;
    std::uint32_t errorMessageSize;
    std::uint16_t transactionId;
    std::uint16_t protocolId;
    std::uint8_t functionCode;
};

// Rounds up to the next multiple of the alignment; with 8, a size of 41 becomes 48 and 48 stays
// 48.
std::size_t aligned(std::size_t size) {
    return (size + frameAlignment - 1) / frameAlignment * frameAlignment;
}

// Must count exactly what pack writes, since push reserves this much and pack does not check the
// space.
std::size_t packedSize(const Entry& entry) {
    return aligned(sizeof(FrameHeader) + entry.direction.size() + entry.protocol.size() +
                   entry.master.size() + entry.channelName.size() + entry.errorMessage.size() +
                   entry.rawMessage.size());
}

// An empty text may have a null data pointer, which memcpy must not be given even for zero bytes.
// Returns the position behind the copied bytes.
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

}  // namespace

struct FrameQueue::Block {
    // Does not throw when memory is short: size stays 0, by which newBlock recognizes the failure.
    explicit Block(std::size_t atLeast)
        : bytes(new (std::nothrow) std::byte[atLeast]), size(bytes ? atLeast : 0) {}

    const std::unique_ptr<std::byte[]> bytes;
    const std::size_t size;
    // Producer only:
    std::size_t used = 0;
    std::uint64_t frames = 0;
    // Frames and bytes written, stored once a frame is complete; final before `next` is set.
    std::atomic<std::uint64_t> published{0};
    // Null while this is the last block of the chain.
    std::atomic<Block*> next{nullptr};
};

FrameQueue::FrameQueue() : tail(new Block(blockSize)), head(tail) {}

// Neither thread may use the queue any more. Finished blocks go to the spares or are deleted, then
// the spares are deleted, then the chain from head on, so each block is freed once.
FrameQueue::~FrameQueue() {
    release();
    for (std::size_t i = sparesReused.load(); i != sparesReturned.load(); ++i) {
        delete spares[i % spareSlots];
    }
    while (head != nullptr) {
        Block* next = head->next.load(std::memory_order_acquire);
        delete head;
        head = next;
    }
}

// The two counters grow without being reset and their difference is the number of waiting spares:
// 5 returned and 3 reused leave 2. The slot is the counter modulo spareSlots.
FrameQueue::Block* FrameQueue::newBlock(std::size_t atLeast) {
    const std::size_t reused = sparesReused.load(std::memory_order_relaxed);
    if (atLeast <= blockSize && reused != sparesReturned.load(std::memory_order_acquire)) {
        Block* block = spares[reused % spareSlots];
        // Advanced after the pointer has been read, because from then on the writer may fill the
        // slot again.
        sparesReused.store(reused + 1, std::memory_order_release);
        return block;
    }
    Block* block = new (std::nothrow) Block(std::max(blockSize, atLeast));
    if (block != nullptr && block->size == 0) {
        delete block;
        block = nullptr;
    }
    return block;
}

// False when no memory was available for a new block; the queue is then unchanged and the frame is
// not stored.
bool FrameQueue::push(const Entry& entry, std::int64_t utcMicroseconds) {
    const std::size_t size = packedSize(entry);
    // A frame is not split between blocks. With 65496 of 65536 bytes used, 40 are left, so a frame
    // of 80 starts a new block and the rest stays unused.
    if (tail->size - tail->used < size) {
        Block* block = newBlock(size);
        if (block == nullptr) {
            return false;
        }
        // The full block is the writer's from here on: not touched again.
        tail->next.store(block, std::memory_order_release);
        tail = block;
    }
    pack(entry, utcMicroseconds, tail->bytes.get() + tail->used);
    tail->used += size;
    ++tail->frames;
    // Sequentially consistent: the producer then looks whether the writer sleeps, and the writer
    // looks for published frames after saying that it does (LogWriter::run).
    tail->published.store(tail->frames << frameShift | tail->used, std::memory_order_seq_cst);
    return true;
}

// Appends at most one span per block and returns the number of frames in the spans it added.
std::size_t FrameQueue::take(std::vector<Span>& spans) {
    std::size_t taken = 0;
    for (;;) {
        // `next` first: once it is set, the block's published state is final.
        Block* next = head->next.load(std::memory_order_acquire);
        const std::uint64_t state = head->published.load(std::memory_order_seq_cst);
        const std::size_t bytes = static_cast<std::size_t>(state & byteMask);
        const std::size_t frames = static_cast<std::size_t>(state >> frameShift);
        // With 96 bytes and 2 frames already read, a published state of 240 bytes and 5 frames
        // gives a span of 144 bytes holding 3 frames.
        if (bytes > readOffset) {
            const std::byte* base = head->bytes.get();
            spans.push_back(Span{base + readOffset, base + bytes, frames - readFrames});
            taken += frames - readFrames;
            readOffset = bytes;
            readFrames = frames;
        }
        if (next == nullptr) {
            return taken;
        }
        // Set aside rather than released, because the spans just handed out may point into it.
        finished.push_back(head);
        head = next;
        readOffset = 0;
        readFrames = 0;
    }
}

void FrameQueue::release() {
    for (Block* block : finished) {
        const std::size_t returned = sparesReturned.load(std::memory_order_relaxed);
        // Oversized blocks are deleted so that a rare large frame does not tie up memory, and so
        // are blocks that find all spare slots occupied.
        if (block->size != blockSize ||
            returned - sparesReused.load(std::memory_order_acquire) == spareSlots) {
            delete block;
            continue;
        }
        // Made empty here; the producer sees it so once it takes the slot.
        block->used = 0;
        block->frames = 0;
        block->published.store(0, std::memory_order_relaxed);
        block->next.store(nullptr, std::memory_order_relaxed);
        spares[returned % spareSlots] = block;
        // The release order makes the cleared block and its slot visible together to the acquire
        // load in newBlock.
        sparesReturned.store(returned + 1, std::memory_order_release);
    }
    finished.clear();
}

// A following block counts as published even before its first frame is complete, so a take after a
// true result can still return 0.
bool FrameQueue::hasPublished() const {
    if (head->next.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    return (head->published.load(std::memory_order_seq_cst) & byteMask) > readOffset;
}

// Reads one frame and returns its padded size, the distance to the next frame in the span. The
// texts are taken as views into the block and the raw message as a pointer into it, not as copies.
std::size_t FrameQueue::unpack(const std::byte* in, LogRow& row, std::int64_t& utcMicroseconds) {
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
    // Null tells a frame without raw bytes apart.
    row.rawMessage = header.length != 0 ? text : nullptr;
    text += header.length;
    row.length = header.length;
    row.unitId = header.unitId;
    row.transactionId = header.transactionId;
    row.protocolId = header.protocolId;
    // Codes from 128 up become negative: 131 turns into -125.
    row.functionCode = static_cast<signed char>(header.functionCode);
    return aligned(static_cast<std::size_t>(reinterpret_cast<const std::byte*>(text) - in));
}

}  // namespace CommunicationsLog
