/*
 * Numbers outgoing messages under a lock, so that concurrent senders take successive numbers.
 */
#include "server/ConfigSession.h"

namespace QuorvaneServer {

std::int32_t ConfigSession::nextMessageSequence()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (messageSequence < 32767)
        ++messageSequence;
    else
        messageSequence = 1;
    // A stored 32767 becomes 1, giving 0.
    return messageSequence - 1;
}

}  // namespace QuorvaneServer
