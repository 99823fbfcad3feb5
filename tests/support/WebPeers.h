#pragma once

// Helpers for tests that talk to the web server through real clients on loopback: a throwaway
// certificate, shell commands (curl, openssl, python3) run beside the polling test thread, and a
// raw blocking TCP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace TestSupport {

// A temporary folder, removed with everything inside it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-web-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs `command` through the shell and collects its output.
inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A self-signed certificate and key for "localhost" in `dir` ("cert.pem", "key.pem").
inline void makeCertificate(const TempDir& dir)
{
    const auto r = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                              dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "'");
    if (r.status != 0) {
        throw std::runtime_error("openssl req failed: " + r.output);
    }
}

// Writes `text` to a file.
inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs `work` on a thread of its own and calls `poll` until it has finished, so that the client
// and the server under test, polled on this thread, make progress together. Throws when `work`
// takes longer than `limit`.
template <typename Work>
auto whilePolling(const std::function<void()>& poll, Work work,
                  std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto future = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("client did not finish in time");
        }
        poll();
    }
    return future.get();
}

// Polls until `done` holds; false when `limit` passed first.
inline bool pollUntil(const std::function<void()>& poll, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        poll();
    }
    return true;
}

// A loopback port for a server that cannot report the port it bound. A port that is only looked
// up and let go can be taken by another process (a test running in parallel binding port 0, or a
// connect picking its local port) before the server binds it, so it stays reserved until the
// process ends: a socket bound with SO_REUSEADDR that never listens keeps every port-0 bind, every
// connect and every bind without SO_REUSEADDR off it, while a listener that sets SO_REUSEADDR (as
// the web server's do) still binds and listens on it.
inline std::uint16_t freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);  // s is left open on purpose: it is the reservation
}

// A blocking TCP client on 127.0.0.1 whose reads give up after `timeout`.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count());
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    void send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until `bytes` holds at least `count` bytes; false on close or time-out first.
    bool readAtLeast(std::string& bytes, std::size_t count)
    {
        char buffer[65536];
        while (bytes.size() < count) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the server closes; `closed` tells whether it did before the time-out.
    std::string readToClose(bool* closed = nullptr)
    {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (closed != nullptr) {
                    *closed = true;
                }
                return bytes;
            }
            if (n < 0) {
                if (closed != nullptr) {
                    *closed = false;
                }
                return bytes;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

}  // namespace TestSupport
