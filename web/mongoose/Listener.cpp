#include "web/mongoose/Listener.h"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "web/mongoose/ConnectionSet.h"
#include "web/mongoose/HttpConnection.h"

namespace Mongoose {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<Listener> Listener::open(asio::io_context& ioc, ConnectionSet& owner,
                                         std::shared_ptr<const Limits> limits, std::string_view url,
                                         EventHandler handler, const TlsFiles* tls)
{
    try {
        const auto scheme = url.find("://");
        const std::string_view hostPort = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        const auto colon = hostPort.rfind(':');
        if (colon == std::string_view::npos) {
            return nullptr;
        }
        const auto address = asio::ip::make_address(std::string(hostPort.substr(0, colon)));
        const auto portText = hostPort.substr(colon + 1);
        unsigned long port = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9') {
                return nullptr;
            }
            port = port * 10 + static_cast<unsigned long>(ch - '0');
            if (port > 65535) {
                return nullptr;
            }
        }
        if (portText.empty()) {
            return nullptr;
        }

        auto listener = std::make_unique<Listener>(ioc, owner, limits);
        if (tls != nullptr) {
            auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                 asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                 asio::ssl::context::no_tlsv1_1);
            if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
                return nullptr;
            }
            context->use_certificate_chain_file(tls->certFile);
            context->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
            listener->tls = std::move(context);
        }
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        auto& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        acceptor.non_blocking(true);
        listener->handler = std::make_shared<EventHandler>(std::move(handler));
        return listener;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void Listener::accept()
{
    // Accepted with accept4 rather than by Asio, so that every connection is close-on-exec from
    // the start: a descriptor inherited by a child process would keep the connection open after
    // the server closed it.
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
        if (closed || ec == asio::error::operation_aborted) {
            return;
        }
        for (;;) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    accept();
                    return;
                }
                // Out of descriptors and the like: try again shortly instead of spinning.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](const boost::system::error_code& waitError) {
                    if (!waitError && !closed) {
                        accept();
                    }
                });
                return;
            }
            tcp::socket socket(ioc);
            boost::system::error_code assignError;
            socket.assign(acceptor.local_endpoint().protocol(), fd, assignError);
            if (assignError) {
                ::close(fd);
                continue;
            }
            // Handlers may throw; the listener must go on accepting whatever happens.
            try {
                onAccepted(std::move(socket));
            } catch (...) {
                accept();
                throw;
            }
        }
    });
}

void Listener::close()
{
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
}

void Listener::onAccepted(tcp::socket socket)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ManagedConnection> c;
    if (tls) {
        c = std::make_shared<HttpConnection<asio::ssl::stream<tcp::socket>>>(owner, handler, limits, std::move(socket),
                                                                             tls);
    } else {
        c = std::make_shared<HttpConnection<tcp::socket>>(owner, handler, limits, std::move(socket), nullptr);
    }
    owner.add(c);
    c->fire(Event::accept, nullptr);
    if (!c->closed) {
        c->start();
    }
}

}  // namespace Mongoose
