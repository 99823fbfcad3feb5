#pragma once

#include <string>

#include "foundation/Messages.h"
#include "foundation/QuorvaneSDKException.h"

namespace Mbus::Slave::ThreadList {

// Failure of a channel-list operation; the code selects its text in sdkMessages.
class ThreadListException : public QuorvaneSDKException {
public:
    ThreadListException(int code, const std::string& text) : QuorvaneSDKException(code, text) {}
    explicit ThreadListException(int code) : ThreadListException(code, sdkMessages.at(code)) {}
};

}  // namespace Mbus::Slave::ThreadList
