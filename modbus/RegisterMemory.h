#pragma once

#include <cstddef>
#include <cstdint>

namespace Mbus::Slave::Device {

// The zeroed register memory of one device, which costs resident memory only where it has been
// written: a large memory is an anonymous private mapping, whose pages never written stay the
// system's shared zero page and go back to the system whole when the memory goes; a small one
// lives on the heap.
class RegisterMemory {
public:
    RegisterMemory() = default;
    // `size` zero bytes; throws std::bad_alloc when they cannot be had.
    explicit RegisterMemory(std::size_t size);
    ~RegisterMemory();
    RegisterMemory(const RegisterMemory&) = delete;
    RegisterMemory& operator=(const RegisterMemory&) = delete;
    RegisterMemory(RegisterMemory&& other) noexcept;
    RegisterMemory& operator=(RegisterMemory&& other) noexcept;

    void swap(RegisterMemory& other) noexcept;

    std::size_t size() const { return size_; }
    std::uint8_t* data() { return bytes_; }
    const std::uint8_t* data() const { return bytes_; }
    std::uint8_t& operator[](std::size_t index) { return bytes_[index]; }
    const std::uint8_t& operator[](std::size_t index) const { return bytes_[index]; }
    const std::uint8_t* begin() const { return bytes_; }
    const std::uint8_t* end() const { return bytes_ + size_; }

private:
    void release() noexcept;

    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace Mbus::Slave::Device
