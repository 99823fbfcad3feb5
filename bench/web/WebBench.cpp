// HTTPS requests per second over keep-alive connections: GET "/api/version" through the web-server
// thread (router, request object, service side, outgoing queue and wake-up pipe) against a minimal
// single-threaded Boost.Beast HTTPS server that answers the same bytes, both measured by the same
// load generator with 1 and 16 clients, in interleaved rounds.
//
//   bench/web/web_bench [seconds per measurement] [rounds]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/ApiResult.h"
#include "web/Thread.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Shared by the reference's fixed reply and the product's service thread, so a change here reaches
// both sides of the comparison.
std::string versionBody()
{
    return boost::json::serialize(boost::json::value_from(Common::JSONObject::HTTPMessage::Version{1, 0, 0}));
}

// The bytes both servers answer: status line, Content-Length, body.
std::string versionReply()
{
    const std::string body = versionBody();
    // The Content-Length tells a keep-alive client where the body ends, since the connection is
    // not closed after it.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Port 0 lets the kernel choose a free port. The acceptor closes on return, which leaves the
// number for the server to bind.
std::uint16_t freePort()
{
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The reference: one thread, one io_context, a Beast parser per request, the fixed reply.
class ReferenceServer {
public:
    // The acceptor is already listening once the initializers have run, so early clients wait in
    // the backlog. This is why main probes the product's port and not this one.
    ReferenceServer(const std::string& cert, const std::string& key)
        : tls(asio::ssl::context::tls_server), acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        // Leaves TLS 1.2 and newer.
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        tls.use_certificate_chain_file(cert);
        tls.use_private_key_file(key, asio::ssl::context::pem);
        // The first accept must be pending before the thread starts, because run returns at once
        // when the io_context has no work.
        accept();
        thread = std::thread([this] { ioc.run(); });
    }
    // stop makes run return without waiting for open connections; the join has to follow before
    // the members that the thread uses are destroyed.
    ~ReferenceServer()
    {
        ioc.stop();
        thread.join();
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    // One connection. Each pending handler holds a shared_ptr to it, so it lives as long as an
    // operation is outstanding. On an error no new operation starts, the last pointer goes, and
    // the socket closes.
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, asio::ssl::context& tls) : stream(std::move(s), tls) {}

        // Separate from the constructor because shared_from_this needs a shared_ptr that already
        // owns the object.
        void start()
        {
            stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read()
        {
            // Clears the fields and body of the previous request. The buffer is kept, as it may
            // already hold the beginning of the next one.
            request = {};
            http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                // asio::buffer refers to the string without copying it; reply is static, so it
                // outlasts the asynchronous write.
                asio::async_write(self->stream, asio::buffer(reply), [self](beast::error_code werr, std::size_t) {
                    if (!werr) self->read();
                });
            });
        }

        asio::ssl::stream<tcp::socket> stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        inline static const std::string reply = versionReply();
    };

    void accept()
    {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s), tls)->start();
            }
            // Rearmed after a failed accept as well, so one bad connection does not end the
            // listening.
            accept();
        });
    }

    // Declared first because the acceptor is built on it, and so destroyed last. The hint of 1
    // tells Asio that a single thread runs it.
    asio::io_context ioc{1};
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    std::thread thread;
};

// The product: the web-server thread with a service side that answers every version request.
class ProductServer {
public:
    ProductServer(const std::string& cert, const std::string& key)
    {
        settings.ipAddress = "127.0.0.1";
        settings.portHTTPS = freePort();
        settings.portHTTP = freePort();
        settings.tlsCertPath = cert;
        settings.tlsKeyPath = key;
        web = std::make_unique<Mongoose::WebServer::Thread>("./WebApp", settings, &serverQueue);
        web->start();
        // The service side polls and yields instead of sleeping, which keeps wake-up delays out of
        // the measured rate at the price of a busy thread.
        service = std::thread([this] {
            const std::string body = versionBody();
            while (!stop) {
                const auto task = serverQueue.tryPop();
                if (!task) {
                    std::this_thread::yield();
                    continue;
                }
                // The task just announces a request; the item itself is fetched from the router
                // and is skipped if none is there. It is then moved into sendHTTP together with
                // the answer.
                if (task->verb == QuorvaneServer::Thread::TaskVerb::processReceivedItem) {
                    if (auto item = web->getRouter().popReceivedItem()) {
                        // sendHTTP takes ownership of the body, so each reply gets a string of its
                        // own.
                        web->sendHTTP(std::make_unique<std::string>(body), 200, std::move(item));
                    }
                }
            }
        });
    }
    // The web thread is stopped first, while the service still runs. The service thread uses web
    // and serverQueue, so it must be joined before the members are destroyed.
    ~ProductServer()
    {
        web->stop();
        stop = true;
        service.join();
    }

    std::uint16_t port() const { return settings.portHTTPS; }

private:
    Common::JSONObject::WebServerSettings settings;
    // Declared before web, which is given a pointer to it, so that it is destroyed after web.
    Mongoose::WebServer::Thread::ServerQueue serverQueue;
    std::unique_ptr<Mongoose::WebServer::Thread> web;
    std::atomic<bool> stop{false};
    std::thread service;
};

// `clients` keep-alive TLS connections, each on its own thread, sending GET "/api/version" and
// reading the reply in a loop for `seconds`; requests per second over all of them.
double measure(std::uint16_t port, int clients, double seconds)
{
    // go holds the connected clients back until all are ready, which keeps the handshakes out of
    // the measured time; stop ends their loops.
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> total{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            // Each client has its own io_context and TLS context, so the clients do not contend
            // for shared library state.
            asio::io_context ioc;
            asio::ssl::context tls(asio::ssl::context::tls_client);
            tls.set_verify_mode(asio::ssl::verify_none);
            asio::ssl::stream<tcp::socket> stream(ioc, tls);
            stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            stream.next_layer().set_option(tcp::no_delay(true));
            stream.handshake(asio::ssl::stream_base::client);
            const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            beast::flat_buffer buffer;
            ++ready;
            while (!go) std::this_thread::yield();
            // Counted locally and added to the total once at the end, so that the threads do not
            // fight over one atomic for each request.
            long n = 0;
            while (!stop) {
                asio::write(stream, asio::buffer(request));
                http::response<http::string_body> response;
                http::read(stream, buffer, response);
                // Ends the whole process, since a rate made of failed answers would be
                // meaningless.
                if (response.result_int() != 200) {
                    std::fprintf(stderr, "unexpected status %u\n", response.result_int());
                    std::exit(1);
                }
                ++n;
            }
            total += n;
            beast::error_code ignored;
            stream.next_layer().close(ignored);
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // A client that is inside a request when stop is set finishes and counts it. The time is
    // therefore taken after the joins: 40200 requests in 2.01 s are 20000 per second, though 2.0 s
    // were asked for.
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(total) / elapsed;
}

// Works on a copy, which must not be empty. {3, 1, 2} gives 2; with an even count the upper middle
// value is taken, so {4, 1, 2, 3} gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // With a third argument "product", the reference is left out (for a profiler).
    const bool profileOnly = argc > 3 && std::string(argv[3]) == "product";

    // The process id keeps the certificate folders of simultaneous runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-web-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // Makes a short-lived self-signed certificate. -nodes leaves the key unencrypted, so both
    // servers can load it without a passphrase.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + key +
                            "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "openssl req failed\n");
        return 1;
    }

    int result = 0;
    {
        // Both servers live in this inner block, so their threads have ended before the
        // certificate folder is removed.
        ProductServer product(cert, key);
        ReferenceServer reference(cert, key);
        // The product's listener opens on its own thread: wait until a client gets through.
        for (int attempt = 0;; ++attempt) {
            try {
                asio::io_context ioc;
                tcp::socket probe(ioc);
                probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), product.port()));
                break;
            } catch (const std::exception&) {
                // Gives up after about 4 s: 201 failed attempts, each followed by 20 ms of sleep,
                // and then one more.
                if (attempt > 200) {
                    std::fprintf(stderr, "web-server thread did not listen\n");
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        std::printf("HTTPS GET /api/version, keep-alive, %.1f s per measurement, %d rounds (median)\n", seconds, rounds);
        std::printf("%8s %16s %16s %8s\n", "clients", "product req/s", "reference req/s", "ratio");
        for (const int clients : {1, 16}) {
            std::vector<double> ours, theirs;
            // Product and reference take turns within each round, so a change in machine load
            // affects both.
            for (int r = 0; r < rounds; ++r) {
                ours.push_back(measure(product.port(), clients, seconds));
                // In profile mode the 1.0 keeps the median defined, and the printed ratio then
                // equals the product's own rate.
                theirs.push_back(profileOnly ? 1.0 : measure(reference.port(), clients, seconds));
            }
            const double a = median(ours), b = median(theirs);
            std::printf("%8d %16.0f %16.0f %8.2f\n", clients, a, b, a / b);
        }
    }
    std::filesystem::remove_all(dir);
    return result;
}
