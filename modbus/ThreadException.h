#pragma once

#include <string>

#include "foundation/Messages.h"
#include "foundation/ThreadBase.h"

namespace Mbus::Slave::Thread {

// Failure of a channel thread; the code selects its text in sdkMessages.
class Exception : public ::Thread::ThreadBaseException {
public:
    Exception(int code, const std::string& text) : ::Thread::ThreadBaseException(code, text) {}
    explicit Exception(int code) : Exception(code, sdkMessages.at(code)) {}
};

}  // namespace Mbus::Slave::Thread
