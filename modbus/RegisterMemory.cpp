/*
 * Gives one device its block of zeroed register bytes, taking small sizes from the heap and larger
 * ones from an anonymous mapping. The constructor records the choice in mapped_, and release()
 * relies on it to pair each allocation with its own way of freeing. Moves go through swap(), so
 * exactly one object owns the block.
 */
#include "modbus/RegisterMemory.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace Mbus::Slave::Device {

namespace {

// Below this a mapping would round a few bytes up to whole pages: such memories take the heap.
constexpr std::size_t kMappedFrom = 16 * 1024;

}  // namespace

RegisterMemory::RegisterMemory(std::size_t size) : size_(size) {
    if (size == 0) {
        return;
    }
    if (size < kMappedFrom) {
        bytes_ = new std::uint8_t[size]();
        return;
    }
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        size_ = 0;
        throw std::bad_alloc();
    }
    bytes_ = static_cast<std::uint8_t*>(mapping);
    mapped_ = true;
}

RegisterMemory::~RegisterMemory() { release(); }

RegisterMemory::RegisterMemory(RegisterMemory&& other) noexcept { swap(other); }

RegisterMemory& RegisterMemory::operator=(RegisterMemory&& other) noexcept {
    // Going through a temporary frees the old block when it leaves scope, and a self-move gets its
    // own bytes back from the second swap.
    RegisterMemory taken(std::move(other));
    swap(taken);
    return *this;
}

void RegisterMemory::swap(RegisterMemory& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
}

void RegisterMemory::release() noexcept {
    if (mapped_) {
        ::munmap(bytes_, size_);
    } else {
        delete[] bytes_;
    }
    bytes_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

}  // namespace Mbus::Slave::Device
