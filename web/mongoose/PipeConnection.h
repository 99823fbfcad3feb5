#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/mongoose/ManagedConnection.h"

namespace Mongoose {

// The read end of the wake-up pipe: raw bytes, no protocol. Other threads write to the other end
// to make the web-server thread's poll return.
class PipeConnection final : public ManagedConnection {
public:
    // Makes the pair, adds its read end to `owner` and starts reading; returns the write end,
    // blocking and owned by the caller, or -1 when the pair could not be made.
    static int open(boost::asio::io_context& ioc, ConnectionSet& owner, std::shared_ptr<EventHandler> handler);

    PipeConnection(ConnectionSet& owner, std::shared_ptr<EventHandler> handler,
                   boost::asio::local::stream_protocol::socket socket)
        : ManagedConnection(owner, std::move(handler)), socket(std::move(socket)) {}

    void start() override { read(); }
    void closeSocket() override;
    void beginDrain() override;

    // Nothing is ever sent back through the pipe.
    void send(std::string_view) override {}
    void sendFile(std::string_view, boost::beast::file, std::uint64_t) override {}
    void wsUpgrade(const HttpMessage&, std::string_view) override {}
    void wsSend(std::string_view, int) override {}

private:
    void read();

    boost::asio::local::stream_protocol::socket socket;
    char chunk[4096];
    std::string received;
};

}  // namespace Mongoose
