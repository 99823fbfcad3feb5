#include "web/mongoose/Listener.h"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "web/mongoose/ConnectionSet.h"
#include "web/mongoose/HttpConnection.h"

namespace Mongoose {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// TLS 1.2 offers only suites with forward secrecy (ECDHE) and authenticated encryption (GCM,
// ChaCha20-Poly1305), in this order of preference. TLS 1.3 keeps OpenSSL's own suites: all of
// them are both.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Empty when the file can be read; otherwise why not, naming it.
std::string unreadable(const char* what, const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string(what) + " " + quoted(file) + ": " + std::strerror(errno);
    }
    ::close(fd);
    return {};
}

// The TLS context of a listener with the certificate chain and key of `files`; null with the
// reason in `failure`.
std::shared_ptr<asio::ssl::context> makeTlsContext(const TlsFiles& files, std::string& failure)
{
    for (const auto& [what, file] : {std::pair{"certificate", &files.certFile}, std::pair{"key", &files.keyFile}}) {
        if (failure = unreadable(what, *file); !failure.empty()) {
            return nullptr;
        }
    }
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        failure = "TLS 1.2 cannot be required";
        return nullptr;
    }
    if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Suites) != 1) {
        failure = "the TLS 1.2 cipher suites cannot be set";
        return nullptr;
    }
    // The server's order decides, so a client cannot talk it down to a weaker suite.
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    boost::system::error_code error;
    context->use_certificate_chain_file(files.certFile, error);
    if (error) {
        failure = "certificate " + quoted(files.certFile) + " is no usable PEM certificate: " + error.message();
        return nullptr;
    }
    context->use_private_key_file(files.keyFile, asio::ssl::context::pem, error);
    if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        failure = "key " + quoted(files.keyFile) + " is no PEM private key of the certificate " + quoted(files.certFile) +
                  (error ? ": " + error.message() : std::string());
        return nullptr;
    }
    return context;
}

}  // namespace

std::unique_ptr<Listener> Listener::open(asio::io_context& ioc, ConnectionSet& owner, BodyBudget& bodies,
                                         std::shared_ptr<const Limits> limits, std::string_view url,
                                         EventHandler handler, const TlsFiles* tls, std::string& failure)
{
    const auto scheme = url.find("://");
    const std::string_view hostPort = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        failure = quoted(url) + " names no address and port";
        return nullptr;
    }
    const std::string addressText(hostPort.substr(0, colon));
    boost::system::error_code error;
    const auto address = asio::ip::make_address(addressText, error);
    if (error) {
        failure = "the address " + quoted(addressText) + " is no IP address";
        return nullptr;
    }
    const auto portText = hostPort.substr(colon + 1);
    unsigned long port = 0;
    for (char ch : portText) {
        port = ch < '0' || ch > '9' ? 65536 : port * 10 + static_cast<unsigned long>(ch - '0');
        if (port > 65535) {
            break;
        }
    }
    if (portText.empty() || port > 65535) {
        failure = "the port " + quoted(portText) + " is no port number";
        return nullptr;
    }

    auto listener = std::make_unique<Listener>(ioc, owner, bodies, std::move(limits));
    if (tls != nullptr) {
        listener->tls = makeTlsContext(*tls, failure);
        if (!listener->tls) {
            return nullptr;
        }
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = listener->acceptor;
    const char* step = "open";
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        step = "bind";
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        step = "listen on";
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error) {
        acceptor.non_blocking(true, error);
    }
    if (error) {
        failure = std::string("cannot ") + step + " " + addressText + " port " + std::to_string(port) + ": " +
                  error.message();
        return nullptr;
    }
    listener->handler = std::make_shared<EventHandler>(std::move(handler));
    return listener;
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
            // At the bound, the oldest connection that waits for nothing gives way to a client
            // that is there; with none, the new client waits in the backlog until one goes.
            if (owner.full()) {
                if (!clientWaiting()) {
                    accept();
                    return;
                }
                if (!owner.evictOne()) {
                    acceptLater();
                    return;
                }
            }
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
                acceptLater();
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

bool Listener::clientWaiting()
{
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void Listener::acceptLater()
{
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError && !closed) {
            accept();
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
    asio::ip::address local = socket.local_endpoint(ignored).address();
    if (local.is_v6() && local.to_v6().is_v4_mapped()) {
        local = asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6());
    }
    const std::string localAddress = ignored ? std::string() : local.to_string();
    std::shared_ptr<ManagedConnection> c;
    if (tls) {
        c = std::make_shared<HttpConnection<asio::ssl::stream<tcp::socket>>>(owner, bodies, handler, limits,
                                                                             std::move(socket), tls);
    } else {
        c = std::make_shared<HttpConnection<tcp::socket>>(owner, bodies, handler, limits, std::move(socket), nullptr);
    }
    c->setLocalAddress(localAddress);
    owner.add(c);
    c->fire(Event::accept, nullptr);
    if (!c->closed) {
        c->start();
    }
}

}  // namespace Mongoose
