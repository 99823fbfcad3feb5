#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/TaskQueue.h"
#include "web/Message.h"

namespace Mongoose::WebServer {

// What the service thread hands the web-server thread, and the wake-up pipe that announces it:
// each message is queued and its connection identifier written to the pipe under one mutex, so
// the queue and the identifiers in the pipe stay in step across the body's end and a later start.
class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox();

    // Takes the write end of a new wake-up pipe; -1 leaves the outbox closed.
    void open(int pipeWrite);
    // Closes the write end and drops what is queued; posts are dropped until the next open.
    void close();

    // Called from any thread: queues the message, then wakes the pipe's reader. Dropped while
    // closed, since no connection is left that it could reach.
    void post(std::unique_ptr<Message> message);

    // Between hold and release the identifiers of the messages posted are kept back and then
    // written together, in posting order: the replies to a batch of requests cost the reader one
    // wake-up, and the poster is not preempted by the reader after each one.
    void hold();
    void release();

    // On the reading side: takes each whole identifier at the start of `received` with the
    // oldest message, hands the message to `deliver`, and erases what it took; a read that ended
    // inside an identifier keeps its first bytes for the next one. Throws ThreadBaseException 35
    // when an identifier has no message and 36 when the message is for another connection.
    void take(std::string& received, const std::function<void(const Message&)>& deliver);

private:
    // Senders write under the mutex, so the reader's side never closes the descriptor under a
    // write.
    std::mutex pipeMutex;
    int pipeWrite = -1;
    bool held = false;
    std::string unsent;  // identifiers kept back while held
    ::Thread::TaskQueue<std::unique_ptr<Message>> queue;
};

}  // namespace Mongoose::WebServer
