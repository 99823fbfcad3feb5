#pragma once

#include <functional>
#include <mutex>

namespace Mbus::Slave {

// The identifier source shared by every gateway and device of one network. Identifiers run
// 1, 2, ..., 32766, then 0, 1, 2, ...; an identifier that the network still uses is passed over,
// so that items live on after the counter has wrapped without two of them sharing an identifier.
class IdCounter {
public:
    // Tells whether an identifier belongs to an item of the network. It is called with the
    // counter's mutex held and must not draw identifiers itself.
    using InUse = std::function<bool(int)>;

    static constexpr int kEnd = 32767;  // never given

    IdCounter() = default;
    IdCounter(const IdCounter&) = delete;
    IdCounter& operator=(const IdCounter&) = delete;

    int next();
    void setInUse(InUse inUse);
    // The value the next draw starts from.
    void setNext(int value);

private:
    std::mutex mutex_;
    int nextId_ = 1;
    InUse inUse_;
};

}  // namespace Mbus::Slave
