#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "web/mongoose/Manager.h"

namespace Mongoose {

class BodyBudget;
class ConnectionSet;

// One listening socket and, for HTTPS, its TLS context: accepts connections and hands each to
// `owner` as an HTTP connection, plain or TLS.
class Listener {
public:
    // Opens a listener on "scheme://address:port" (the scheme is not looked at); null when it
    // could not be opened, with the reason in `failure` (naming the file for a certificate or key
    // that cannot be used). With `tls` its connections speak TLS 1.2 or later with that
    // certificate.
    static std::unique_ptr<Listener> open(boost::asio::io_context& ioc, ConnectionSet& owner, BodyBudget& bodies,
                                          std::shared_ptr<const Limits> limits, std::string_view url,
                                          EventHandler handler, const TlsFiles* tls, std::string& failure);

    Listener(boost::asio::io_context& ioc, ConnectionSet& owner, BodyBudget& bodies, std::shared_ptr<const Limits> limits)
        : ioc(ioc), owner(owner), bodies(bodies), limits(std::move(limits)), acceptor(ioc), retry(ioc) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Starts accepting; a handler that throws passes the exception on out of poll, and the
    // listener goes on accepting.
    void accept();
    void close();

private:
    void onAccepted(boost::asio::ip::tcp::socket socket);
    // Accepting again after a short pause: out of descriptors, or no room among the connections.
    void acceptLater();
    // True when a connection waits in the backlog.
    bool clientWaiting();

    boost::asio::io_context& ioc;
    ConnectionSet& owner;
    BodyBudget& bodies;
    std::shared_ptr<const Limits> limits;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::shared_ptr<EventHandler> handler;
    boost::asio::steady_timer retry;
    bool closed = false;
};

}  // namespace Mongoose
