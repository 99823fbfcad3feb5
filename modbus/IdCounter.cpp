#include "modbus/IdCounter.h"

#include <utility>

namespace Mbus::Slave {

int IdCounter::next() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto advance = [](int id) { return id + 1 < kEnd ? id + 1 : 0; };
    // At most one full turn: when every identifier is taken, the next in turn is given anyway.
    int id = nextId_;
    for (int tries = 0; tries < kEnd; ++tries, id = advance(id)) {
        if (!inUse_ || !inUse_(id)) {
            nextId_ = advance(id);
            return id;
        }
    }
    id = nextId_;
    nextId_ = advance(id);
    return id;
}

void IdCounter::setInUse(InUse inUse) {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ = std::move(inUse);
}

void IdCounter::setNext(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextId_ = value >= 0 && value < kEnd ? value : 0;
}

}  // namespace Mbus::Slave
