// What the server benchmarks share: the built executable started as its own process in a temporary
// folder on free loopback ports, its REST API over HTTPS, and lock-step Modbus load measured against
// the server's CPU.
#pragma once
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/LoadGenerator.h"
#include "bench/engine/ReferenceServer.h"


namespace bench {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;


[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Free loopback ports, distinct from each other and from `taken`.
inline std::vector<int> freePorts(std::size_t count, std::set<int>& taken) {
    std::vector<int> ports;
    while (ports.size() < count) {
        const int port = freeLoopbackPort();
        if (taken.insert(port).second) ports.push_back(port);
    }
    return ports;
}

// User and system CPU time of a process so far.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS or VmHWM of a process, in MiB.
inline double processMemoryMiB(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size() + 1)) / 1024.0;
    }
    return 0;
}

// The REST API over HTTPS, one connection per request as a script with curl would make them.
class Api {
public:
    explicit Api(int port) : port_(port), tls_(boost::asio::ssl::context::tls_client) {
        tls_.set_verify_mode(boost::asio::ssl::verify_none);
    }

    // The status, or 0 when the server could not be reached; the body in `body`.
    int request(http::verb method, const std::string& target, const std::string& payload, std::string* body = nullptr) {
        try {
            boost::asio::io_context io;
            boost::beast::ssl_stream<boost::beast::tcp_stream> stream(io, tls_);
            stream.next_layer().expires_after(std::chrono::seconds(30));
            stream.next_layer().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                                       static_cast<unsigned short>(port_)));
            stream.handshake(boost::asio::ssl::stream_base::client);
            http::request<http::string_body> req{method, target, 11};
            req.set(http::field::host, "127.0.0.1");
            req.body() = payload;
            req.prepare_payload();
            http::write(stream, req);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            if (body) *body = res.body();
            boost::beast::error_code ignored;
            stream.shutdown(ignored);
            return static_cast<int>(res.result_int());
        } catch (const std::exception&) {
            return 0;
        }
    }

private:
    int port_;
    boost::asio::ssl::context tls_;
};

inline std::string tcpDevice(const std::string& name, int port) {
    const std::string order = R"({"bitOrder":0,"byteOrder":1,"wordOrder":0,"doubleWordOrder":0})";
    return R"({"name":")" + name + R"(","type":0,"channel":{"type":1,"ipAddress":"127.0.0.1","port":)" +
           std::to_string(port) + R"(},"protocol":2,"integerByteOrder":)" + order + R"(,"floatByteOrder":)" + order +
           R"(,"registerAddressOffset":1})";
}

// The executable in a temporary folder with a certificate and a global file on free ports.
class ServerProcess {
public:
    ServerProcess(const fs::path& executable, std::set<int>& taken) {
        char pattern[] = "/tmp/qv-server-bench-XXXXXX";
        if (!mkdtemp(pattern)) fail("no temporary folder");
        folder_ = pattern;
        fs::create_directories(folder_ / "Config");
        fs::create_directories(folder_ / "TLS");
        fs::copy_file(executable, folder_ / "QuorvaneServer");
        const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                                    (folder_ / "TLS/key.pem").string() + " -out " + (folder_ / "TLS/cert.pem").string() +
                                    " >/dev/null 2>&1";
        if (std::system(openssl.c_str()) != 0) fail("openssl req failed");
        const auto ports = freePorts(2, taken);
        httpsPort_ = ports[0];
        std::ofstream(folder_ / "Config/global.qvglb")
            << R"({"children":{"webServerThread":{"self":{"ipAddress":"127.0.0.1","portHTTPS":)" << ports[0]
            << R"(,"portHTTP":)" << ports[1] << R"(,"tlsCertPath":"./TLS/cert.pem","tlsKeyPath":"./TLS/key.pem"}}}})";

        pid_ = ::fork();
        if (pid_ == 0) {
            // One listener per device: more descriptors than the usual soft limit.
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            const std::string path = (folder_ / "QuorvaneServer").string();
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        api_ = std::make_unique<Api>(httpsPort_);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (api_->request(http::verb::get, "/api/version", "") != 200) {
            if (Clock::now() > deadline) fail("the server did not answer");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0) stop(std::chrono::seconds(5));
        fs::remove_all(folder_);
    }

    // Seconds from SIGTERM to the end of the process; negative when it had to be killed after
    // `patience`.
    double stop(std::chrono::seconds patience) {
        const auto start = Clock::now();
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() - start > patience) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    Api& api() { return *api_; }

    // User and system CPU time of the server so far.
    double cpuSeconds() const { return processCpuSeconds(pid_); }

    // VmRSS or VmHWM of the server, in MiB.
    double memoryMiB(const char* key) const { return processMemoryMiB(pid_, key); }

    pid_t pid() const { return pid_; }
    int httpsPort() const { return httpsPort_; }
    // The server's folder: its Config, TLS and WebApp.
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    int httpsPort_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<Api> api_;
};

// A Modbus TCP device answers one FC 3 of 10 registers, retried while its channel starts.
inline bool answers(int port, std::chrono::seconds patience, const std::string& address = "127.0.0.1") {
    const auto deadline = Clock::now() + patience;
    do {
        modbus_t* ctx = modbus_new_tcp(address.c_str(), port);
        modbus_set_slave(ctx, 1);
        std::uint16_t values[10];
        const bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 10, values) == 10;
        modbus_close(ctx);
        modbus_free(ctx);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

inline LoadResult measureServer(ServerProcess& server, int port, int masters, double seconds) {
    const double cpu = server.cpuSeconds();
    LoadResult result = runLoad(static_cast<std::uint16_t>(port), masters, seconds);
    if (result.requests > 0)
        result.serverCpuMicrosecondsPerRequest = (server.cpuSeconds() - cpu) * 1e6 / static_cast<double>(result.requests);
    return result;
}

inline LoadResult median(std::vector<LoadResult> rounds) {
    std::sort(rounds.begin(), rounds.end(),
              [](const LoadResult& a, const LoadResult& b) { return a.requestsPerSecond < b.requestsPerSecond; });
    return rounds[rounds.size() / 2];
}

inline void print(const char* name, int masters, const LoadResult& r) {
    std::printf("%-24s %3d masters  %9.0f req/s  p50 %7.1f us  p99 %7.1f us  server CPU %6.2f us/req  errors %ld\n",
                name, masters, r.requestsPerSecond, r.p50Microseconds, r.p99Microseconds,
                r.serverCpuMicrosecondsPerRequest, r.errors);
}

}  // namespace bench
