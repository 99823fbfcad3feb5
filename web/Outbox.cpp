#include "web/Outbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Messages.h"
#include "foundation/ThreadBase.h"

namespace Mongoose::WebServer {

namespace {

// The whole identifier, in machine byte order; a blocking write that a signal or a short write
// cut off goes on where it stopped. Should the reader have gone (its end closed), the write
// fails and the message waits for the reader's clean-up to discard it.
void writeIdentifier(int fd, Common::ConnectionId id)
{
    char bytes[sizeof id];
    std::memcpy(bytes, &id, sizeof id);
    std::size_t done = 0;
    while (done < sizeof bytes) {
        const auto n = ::send(fd, bytes + done, sizeof bytes - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void broken(int code)
{
    throw ::Thread::ThreadBaseException(code, sdkMessages.at(code));
}

}  // namespace

Outbox::~Outbox() { close(); }

void Outbox::open(int fd)
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    pipeWrite = fd;
}

void Outbox::close()
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    if (pipeWrite >= 0) {
        ::close(pipeWrite);
        pipeWrite = -1;
    }
    while (queue.tryPop()) {
    }
}

void Outbox::post(std::unique_ptr<Message> message)
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    if (pipeWrite < 0) {
        return;
    }
    const Common::ConnectionId id = message->connectionID;
    queue.push(std::move(message));
    writeIdentifier(pipeWrite, id);
}

void Outbox::take(std::string& received, const std::function<void(const Message&)>& deliver)
{
    std::size_t offset = 0;
    for (; offset + sizeof(Common::ConnectionId) <= received.size(); offset += sizeof(Common::ConnectionId)) {
        Common::ConnectionId id;
        std::memcpy(&id, received.data() + offset, sizeof id);
        const auto message = queue.tryPop();
        if (!message) {
            broken(35);
        }
        if (message->connectionID != id) {
            broken(36);
        }
        deliver(*message);
    }
    received.erase(0, offset);
}

}  // namespace Mongoose::WebServer
