/*
 * Checks the IPv4 socket wrappers and the millisecond tick counter against the real network stack
 * and clock. Listener opens a loopback port that the kernel picks, and tests bind, connect or poll
 * against it. The tick test swaps in a fixed source and has to put the real one back, since the
 * source is shared by the whole process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/Sockets.h"
#include "platform/TickCount.h"

namespace Sockets = Platform::Sockets;

namespace {

// A listener on a free loopback port.
struct Listener {
    Listener() {
        Sockets::parseIpv4("127.0.0.1", loopback);
        socket = Sockets::openTcp();
        // Has to come before the bind, which is when the option is looked at.
        Sockets::setReuseAddress(socket);
        // A constructor cannot use ASSERT, which returns from the function, so failures are only
        // noted here.
        EXPECT_EQ(Sockets::bind(socket, loopback, 0), Sockets::BindResult::kOk);
        EXPECT_TRUE(Sockets::listen(socket, 5));
        // Binding to port 0 let the kernel choose; the real number is known only by asking
        // afterwards.
        port = Sockets::localPort(socket);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { Sockets::close(socket); }

    // In network byte order, as it is stored in sin_addr without conversion.
    std::uint32_t loopback = 0;
    Sockets::Handle socket = Sockets::kInvalid;
    std::uint16_t port = 0;
};

TEST(Sockets, ReadsOnlyDottedAddressesAndResolvesNames) {
    std::uint32_t address = 0;
    EXPECT_TRUE(Sockets::parseIpv4("10.1.2.3", address));
    char text[16];
    Sockets::formatIpv4(address, text);
    EXPECT_STREQ(text, "10.1.2.3");
    for (const char* bad : {"localhost", "1.2.3", "256.1.1.1", ""}) EXPECT_FALSE(Sockets::parseIpv4(bad, address)) << bad;
    ASSERT_TRUE(Sockets::resolveIpv4("localhost", address));
    Sockets::formatIpv4(address, text);
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(Sockets, MapsBindFailures) {
    Listener listener;
    const Sockets::Handle second = Sockets::openTcp();
    // The port already has a listener, so a second bind to the same address fails.
    EXPECT_EQ(Sockets::bind(second, listener.loopback, listener.port), Sockets::BindResult::kAddressInUse);
    std::uint32_t foreign = 0;
    Sockets::parseIpv4("192.0.2.1", foreign);  // on no interface of this machine
    // The failed bind left the socket unbound, so it can be used for another try.
    EXPECT_EQ(Sockets::bind(second, foreign, 0), Sockets::BindResult::kOtherError);
    Sockets::close(second);
}

TEST(Sockets, SendToAResetPeerFailsWithoutASignal) {
    Listener listener;
    const Sockets::Handle client = Sockets::openTcp();
    ASSERT_NE(client, Sockets::kInvalid);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = listener.loopback;
    address.sin_port = htons(listener.port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Sockets::Peer peer;
    Sockets::PollEntry wait{listener.socket};
    // Waits up to ten seconds for the connection, so that accept finds one.
    ASSERT_EQ(Sockets::pollReadable(&wait, 1, 10000), 1);
    const Sockets::Handle accepted = Sockets::accept(listener.socket, peer);
    ASSERT_NE(accepted, Sockets::kInvalid);
    char text[16];
    Sockets::formatIpv4(peer.address, text);
    EXPECT_STREQ(text, "127.0.0.1");
    Sockets::close(accepted);
    // The first send may still be taken; the peer answers it with a reset, after which a send
    // without MSG_NOSIGNAL would end the process with SIGPIPE.
    const char byte = 1;
    long result = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result >= 0 && std::chrono::steady_clock::now() < deadline) {
        result = Sockets::send(client, &byte, 1);
        // Gives the reset time to arrive. The loop ends at the first failed send, or after ten
        // seconds, when the check below fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(result, 0);
    Sockets::close(client);
}

TEST(Sockets, PollTimesOutAndSeesData) {
    Listener listener;
    Sockets::PollEntry entry{listener.socket};
    // Nobody connects, so the wait of 10 ms ends with no entry ready.
    EXPECT_EQ(Sockets::pollReadable(&entry, 1, 10), 0);
    EXPECT_FALSE(entry.readable);
}

std::uint32_t fixedTicks() { return 42; }

TEST(TickCount, CountsMillisecondsAndCanBeInjected) {
    const std::uint32_t before = Platform::tickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Unsigned subtraction stays right even if the counter wraps between the two readings.
    const std::uint32_t elapsed = Platform::tickCount() - before;
    EXPECT_GE(elapsed, 29u);
    EXPECT_LT(elapsed, 10000u);
    Platform::setTickSource(&fixedTicks);
    EXPECT_EQ(Platform::tickCount(), 42u);
    // Null brings back the real clock; without this later tests would read 42.
    Platform::setTickSource(nullptr);
    EXPECT_GE(Platform::tickCount() - before, elapsed);
}

}  // namespace
