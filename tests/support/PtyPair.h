#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// An in-process pty pair for serial tests: the code under test opens `path()` (the slave side) and
// the test plays the other end of the line on the master side, byte by byte when timing matters.
// The test keeps a slave descriptor of its own, so the line is not hung up when the code under
// test closes its descriptor; closeMaster() hangs it up on purpose.
class PtyPair {
public:
    PtyPair() {
        char name[256] = {};
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) {
            path_ = name;
            fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~PtyPair() {
        closeMaster();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }
    int masterFd() const { return master_; }
    int slaveFd() const { return slave_; }

    void send(const std::vector<std::uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    void send(const std::string& text) {
        send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void send(const std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            ssize_t n = ::write(master_, bytes + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    // Sends byte by byte with a pause after each, as a slow master would.
    void sendSpaced(const std::vector<std::uint8_t>& bytes, std::chrono::microseconds gap) {
        for (std::uint8_t b : bytes) {
            send(&b, 1);
            std::this_thread::sleep_for(gap);
        }
    }

    // Everything that arrives until the line stays quiet for `quiet` (after at most `first` for
    // the first byte).
    std::vector<std::uint8_t> receive(std::chrono::milliseconds first = std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
        std::vector<std::uint8_t> out;
        auto wait = first;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN)) {
                return out;
            }
            std::uint8_t buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                return out;
            }
            out.insert(out.end(), buf, buf + n);
            wait = quiet;
        }
    }

    void closeMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};
