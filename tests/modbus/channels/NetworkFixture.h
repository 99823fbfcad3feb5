#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/ConfigConversions.h"
#include "model/DeviceConfig.h"
#include "model/GatewayConfig.h"
#include "model/NetworkItem.h"
#include "model/ThreadConfig.h"

// Builders of network records and items for the channel tests.
namespace ChannelTestSupport {

namespace HM = Common::JSONObject::HTTPMessage;
using Mbus::Slave::ChannelType;
using Mbus::Slave::DeviceProtocol;
using Mbus::Slave::GatewayProtocol;

// A loopback port for a channel to listen on. A port that is only looked up and let go can be
// taken by another process (a test running in parallel binding port 0, or a connect picking its
// local port) before the channel binds it, so the port stays reserved until the process ends: a
// socket bound with SO_REUSEADDR that never listens keeps every port-0 bind, every connect and
// every bind without SO_REUSEADDR off it, while the channel's listener (which sets SO_REUSEADDR)
// still binds and listens on it.
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);  // fd is left open on purpose: it is the reservation
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A pair of connected ptys made by socat; the slave opens one end, the master the other.
class PtyPair {
public:
    explicit PtyPair(const std::string& stem) : a_(stem + "-a"), b_(stem + "-b") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("socat", "socat", ("pty,raw,echo=0,link=" + a_).c_str(), ("pty,raw,echo=0,link=" + b_).c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // socat may be slow to start on a loaded machine.
        eventually([&] { return ::access(a_.c_str(), F_OK) == 0 && ::access(b_.c_str(), F_OK) == 0; }, std::chrono::seconds(30));
    }
    ~PtyPair() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slaveEnd() const { return a_; }
    const std::string& masterEnd() const { return b_; }

private:
    std::string a_;
    std::string b_;
    pid_t pid_ = -1;
};

inline HM::Channel tcpChannel(std::uint16_t port, const std::string& ip = "127.0.0.1") {
    HM::ChannelTCP channel;
    channel.ipAddress = ip;
    channel.port = port;
    return channel;
}

inline HM::Channel serialChannel(const std::string& port, int type = 2) {
    HM::ChannelSerial channel;
    channel.type = static_cast<ChannelType>(type);
    channel.commPort = port;
    channel.baudRate = 9600;
    channel.dataBits = 8;
    channel.stopBits = 1;
    channel.parity = 0;
    return channel;
}

inline HM::Channel behind(int gatewayId) {
    HM::ChannelParentGateway channel;
    channel.parentGatewayId = gatewayId;
    return channel;
}

inline Mbus::Slave::Device::Config device(const std::string& name, DeviceProtocol protocol = DeviceProtocol::modbusTCP,
                                          int slaveAddress = 1) {
    Mbus::Slave::Device::Config config;
    config.name = name;
    config.protocol = protocol;
    config.slaveAddress = slaveAddress;
    config.mapping = HM::defaultMappingConfig();
    return config;
}

inline Mbus::Slave::Thread::Config deviceThread(const Mbus::Slave::Device::Config& item, const HM::Channel& channel) {
    Mbus::Slave::Thread::Config config;
    config.channel = channel;
    config.item = item;
    return config;
}

inline Mbus::Slave::Thread::Config gatewayThread(const std::string& name, const HM::Channel& channel,
                                                 std::vector<Mbus::Slave::Device::Config> devices,
                                                 GatewayProtocol protocol = GatewayProtocol::MBTCP_MBRTU) {
    Mbus::Slave::Gateway::Config gateway;
    gateway.name = name;
    gateway.protocol = protocol;
    gateway.devices = std::move(devices);
    Mbus::Slave::Thread::Config config;
    config.channel = channel;
    config.item = gateway;
    return config;
}

inline HM::NetworkItem tcpDeviceItem(const std::string& name, const HM::Channel& channel) {
    HM::NetworkItemDeviceTCP item;
    item.name = name;
    item.channel = channel;
    return HM::NetworkItemDevice{item};
}

inline HM::NetworkItem rtuDeviceItem(const std::string& name, const HM::Channel& channel, int slaveAddress) {
    HM::NetworkItemDeviceRTU item;
    item.name = name;
    item.channel = channel;
    item.slaveAddress = slaveAddress;
    return HM::NetworkItemDevice{item};
}

inline HM::NetworkItem asciiDeviceItem(const std::string& name, const HM::Channel& channel, int slaveAddress) {
    HM::NetworkItemDeviceASCII item;
    item.name = name;
    item.channel = channel;
    item.slaveAddress = slaveAddress;
    return HM::NetworkItemDevice{item};
}

inline HM::NetworkItem gatewayItem(const std::string& name, const HM::Channel& channel) {
    HM::NetworkItemGatewayMBTCP_MBRTU item;
    item.name = name;
    item.channel = channel;
    return HM::NetworkItemGateway{item};
}

inline HM::NetworkItemList listOf(std::vector<HM::NetworkItem> items) {
    HM::NetworkItemList list;
    list.networkItemList = std::move(items);
    return list;
}

}  // namespace ChannelTestSupport
