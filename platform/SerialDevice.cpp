#include "platform/SerialDevice.h"

// The kernel's own termios2 (with BOTHER) is needed for baud rates that have no B constant
// (14400, 128000, 256000); it cannot share a translation unit with <termios.h>.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Platform {

namespace {

static_assert(sizeof(struct termios2) <= 64, "saved settings buffer too small");

// A UART runs within a few per cent of its nominal rate; a driver that rounds the divisor to
// such a rate has taken the setting.
constexpr double kBaudTolerance = 0.03;

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

// Unix98 pty slaves (majors 136 to 143) keep no framing: the kernel forces CS8 without parity on
// them whatever is set, so a read-back of the framing would refuse every pty.
bool isPtySlave(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

bool sameFraming(const termios2& a, const termios2& b) {
    const tcflag_t mask = CSIZE | CSTOPB | PARENB | PARODD;
    return (a.c_cflag & mask) == (b.c_cflag & mask);
}

}  // namespace

std::string serialDevicePath(const std::string& name) {
    if (name.size() >= 4 && name.size() <= 8 &&
        std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        bool digits = name[3] != '0';
        for (std::size_t i = 3; i < name.size(); ++i) {
            digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
        }
        if (digits) {
            long n = std::strtol(name.c_str() + 3, nullptr, 10);
            return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    return name;
}

SerialDevice::~SerialDevice() { close(); }

SerialResult SerialDevice::open(const std::string& path) {
    close();
    if (path.empty()) {
        return SerialResult::notFound;
    }
    // O_NONBLOCK: the open must not wait for a carrier, and reads and writes wait in poll only.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ENAMETOOLONG:
            return SerialResult::notFound;
        case EACCES:
        case EPERM:
            return SerialResult::permissionDenied;
        case EBUSY:  // TIOCEXCL of another holder
            return SerialResult::inUse;
        default:
            return SerialResult::failed;
        }
    }
    // The lock first: the exclusive flag belongs to the terminal, and a second opener must not
    // touch the flag of the first one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? SerialResult::inUse : SerialResult::failed;
    }
    termios2 saved{};
    if (::ioctl(fd, TCGETS2, &saved) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);  // not a terminal, or the device fails
        return SerialResult::failed;
    }
    std::memcpy(saved_, &saved, sizeof saved);
    savedValid_ = true;
    fd_ = fd;
    pty_ = isPtySlave(fd);
    purge();
    return SerialResult::ok;
}

void SerialDevice::close() {
    if (fd_ < 0) {
        return;
    }
    purge();
    if (savedValid_) {
        ::ioctl(fd_, TCSETS2, saved_);  // best effort: the device may be gone already
    }
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also releases the flock
    fd_ = -1;
    savedValid_ = false;
    pty_ = false;
}

SerialResult SerialDevice::applyLineSettings(const SerialLineSettings& s) {
    if (fd_ < 0) {
        return SerialResult::notOpen;
    }
    if (s.baudRate <= 0 || (s.dataBits != 7 && s.dataBits != 8) ||
        (s.stopBits != 1 && s.stopBits != 2) || s.parity < 0 || s.parity > 2) {
        return SerialResult::refused;
    }
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) {
        return SerialResult::failed;
    }
    // Binary: no input translation, no parity marking or stripping, no software flow control.
    t.c_iflag = s.parity != 0 ? INPCK : 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | BOTHER | (s.dataBits == 7 ? CS7 : CS8) |
                (s.stopBits == 2 ? CSTOPB : 0) | (s.parity != 0 ? PARENB : 0) |
                (s.parity == 1 ? PARODD : 0);
    t.c_ispeed = static_cast<speed_t>(s.baudRate);
    t.c_ospeed = static_cast<speed_t>(s.baudRate);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd_, TCSETS2, &t) != 0) {
        return errno == EINVAL ? SerialResult::refused : SerialResult::failed;
    }
    termios2 back{};
    if (::ioctl(fd_, TCGETS2, &back) != 0) {
        return SerialResult::failed;
    }
    double rate = static_cast<double>(back.c_ospeed);
    double wanted = static_cast<double>(s.baudRate);
    if ((!pty_ && !sameFraming(t, back)) || rate < wanted * (1 - kBaudTolerance) ||
        rate > wanted * (1 + kBaudTolerance)) {
        return SerialResult::refused;
    }
    return SerialResult::ok;
}

SerialResult SerialDevice::readByte(std::uint8_t& byte, int timeoutMs, const WakeEvent* wake) {
    if (fd_ < 0) {
        return SerialResult::notOpen;
    }
    const bool unlimited = timeoutMs < 0 && wake != nullptr;
    auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int waitMs = unlimited ? -1 : remainingMs(deadline);
        int r = wake != nullptr ? wake->poll(&p, 1, waitMs) : ::poll(&p, 1, waitMs);
        if (r < 0) {
            if (errno == EINTR) {
                if (wake != nullptr && wake->signalled()) {
                    return SerialResult::timeout;  // woken: nothing was read
                }
                continue;
            }
            return SerialResult::failed;
        }
        if (r == 0) {
            return SerialResult::timeout;
        }
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd_, &byte, 1);
            if (n == 1) {
                return SerialResult::ok;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!unlimited && remainingMs(deadline) == 0) {
                    return SerialResult::timeout;
                }
                continue;
            }
            return SerialResult::failed;  // 0 is the end of a hung-up terminal
        }
        return SerialResult::failed;  // POLLHUP, POLLERR or POLLNVAL without data
    }
}

SerialResult SerialDevice::write(const std::uint8_t* bytes, std::size_t count, int timeoutMs,
                                 std::size_t& written) {
    written = 0;
    if (fd_ < 0) {
        return SerialResult::notOpen;
    }
    auto deadline = deadlineAfter(timeoutMs);
    while (written < count) {
        ssize_t n = ::write(fd_, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return SerialResult::failed;
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            return SerialResult::timeout;
        }
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) {
            return SerialResult::failed;
        }
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
            return SerialResult::failed;
        }
    }
    return SerialResult::ok;
}

SerialResult SerialDevice::drain() {
    if (fd_ < 0) {
        return SerialResult::notOpen;
    }
    // TCSBRK with a non-zero argument is tcdrain.
    while (::ioctl(fd_, TCSBRK, 1) != 0) {
        if (errno != EINTR) {
            return SerialResult::failed;
        }
    }
    return SerialResult::ok;
}

void SerialDevice::purge() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TCFLSH, TCIOFLUSH);
    }
}

void SerialDevice::setRts(bool raised) {
    if (fd_ >= 0) {
        int bits = TIOCM_RTS;
        ::ioctl(fd_, raised ? TIOCMBIS : TIOCMBIC, &bits);  // ENOTTY/EINVAL on ptys: no such line
    }
}

void SerialDevice::setDtr(bool raised) {
    if (fd_ >= 0) {
        int bits = TIOCM_DTR;
        ::ioctl(fd_, raised ? TIOCMBIS : TIOCMBIC, &bits);
    }
}

}  // namespace Platform
