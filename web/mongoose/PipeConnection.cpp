/*
 * Turns one end of a local socket pair into a managed connection and keeps a read pending on it:
 * bytes gather in `received`, and the event handler is told of each arrival.
 */
#include "web/mongoose/PipeConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include "web/mongoose/ConnectionSet.h"

namespace Mongoose {

namespace asio = boost::asio;

int PipeConnection::open(asio::io_context& ioc, ConnectionSet& owner, std::shared_ptr<EventHandler> handler)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return -1;
    }
    try {
        asio::local::stream_protocol::socket readEnd(ioc);
        readEnd.assign(asio::local::stream_protocol(), fds[0]);
        auto c = std::make_shared<PipeConnection>(owner, std::move(handler), std::move(readEnd));
        owner.add(c);
        c->start();
    } catch (const std::exception&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

void PipeConnection::closeSocket()
{
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Nothing is ever queued for sending, so there is no output to flush before closing.
void PipeConnection::beginDrain() { owner.close(*this); }

void PipeConnection::read()
{
    socket.async_read_some(asio::buffer(chunk), [self = std::static_pointer_cast<PipeConnection>(shared_from_this())](
                                                    const boost::system::error_code& ec, std::size_t n) {
        if (self->socketClosed) {
            return;
        }
        if (ec) {
            self->owner.close(*self);
            return;
        }
        // The bytes are copied out before the next read can overwrite `chunk`. That read is
        // started before the handler runs, so a handler that throws does not stop the pipe.
        self->received.append(self->chunk, n);
        self->read();
        self->fire(Event::read, &self->received);
    });
}

}  // namespace Mongoose
