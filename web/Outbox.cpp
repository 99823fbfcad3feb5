#include "web/Outbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/Messages.h"
#include "foundation/ThreadBase.h"

namespace Mongoose::WebServer {

namespace {

// Whole identifiers, each in machine byte order; a blocking write that a signal or a short write
// cut off goes on where it stopped. Should the reader have gone (its end closed), the write
// fails and the messages wait for the reader's clean-up to discard them.
void writeIdentifiers(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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
    held = false;
    unsent.clear();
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
    if (held) {
        unsent.append(reinterpret_cast<const char*>(&id), sizeof id);
        return;
    }
    writeIdentifiers(pipeWrite, std::string_view(reinterpret_cast<const char*>(&id), sizeof id));
}

void Outbox::hold()
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    held = true;
}

void Outbox::release()
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    held = false;
    if (pipeWrite >= 0 && !unsent.empty()) {
        writeIdentifiers(pipeWrite, unsent);
    }
    unsent.clear();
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
