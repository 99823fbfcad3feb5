// The channel thread over the real engines: what it refuses to build, what ends it, what it
// retries, and that a released engine is rebuilt for the current data tables.
#include "modbus/Thread.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <string>

#include "modbus/Gateway.h"
#include "tests/modbus/channels/NetworkFixture.h"

namespace {

using namespace ChannelTestSupport;
using namespace std::chrono_literals;
namespace Thread = Mbus::Slave::Thread;
using Thread::ChannelStatus;

// Owns the server queue and the id counter that the built threads point at. Tests hold their
// thread in a local variable, so it is gone before these members are.
class ThreadTest : public ::testing::Test {
protected:
    std::unique_ptr<Thread::Thread> make(const Thread::Config& config) {
        return std::make_unique<Thread::Thread>(config, nullptr, &serverQueue, &counter, 10ms);
    }

    Thread::ChannelThread::ServerQueue serverQueue;
    Mbus::Slave::IdCounter counter;
};

TEST_F(ThreadTest, ItemsThatCannotHaveAChannelOfTheirOwn) {
    EXPECT_THROW(
        {
            try {
                // The handler checks the code and the text, then rethrows: the outer EXPECT_THROW
                // would otherwise see no exception and fail.
                make(deviceThread(device("Behind"), behind(4)));
            } catch (const Thread::Exception& e) {
                EXPECT_EQ(e.code, 101);
                EXPECT_STREQ(e.what(), "Modbus thread channel type is parent gateway.");
                throw;
            }
        },
        Thread::Exception);
    // The channel here is an ordinary TCP one, so the item type alone must cause the refusal.
    auto gatewayTyped = device("Odd");
    gatewayTyped.type = Mbus::Slave::NetworkItemType::gateway;
    try {
        make(deviceThread(gatewayTyped, tcpChannel(freePort())));
        // Reached only if nothing was thrown; without it a successful build would pass unnoticed.
        ADD_FAILURE() << "built";
    } catch (const Thread::Exception& e) {
        EXPECT_EQ(e.code, 89);
    }
}

TEST_F(ThreadTest, SerialConfigurationsThatEndOrRetry) {
    // The process id in the path keeps test processes that run side by side from taking each
    // other's link.
    PtyPair pty("/tmp/qv-thread-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        Thread::Config config;
        ChannelStatus status;
        bool ends;
    };
    auto sevenBits = serialChannel(pty.slaveEnd());
    std::get<HM::ChannelSerial>(sevenBits).dataBits = 7;
    const Case cases[] = {
        {"slave address 0", deviceThread(device("Zero", DeviceProtocol::modbusRTU, 0), serialChannel(pty.slaveEnd())),
         {5, true}, true},
        {"RTU with seven data bits", deviceThread(device("Seven", DeviceProtocol::modbusRTU, 1), sevenBits),
         {1, true}, true},
        {"a TCP device on a serial port", deviceThread(device("Tcp"), serialChannel(pty.slaveEnd())),
         {1, false}, false},
        {"a gateway on a serial port", gatewayThread("Gate", serialChannel(pty.slaveEnd()), {}),
         {1, false}, false},
        {"a port that does not exist",
         deviceThread(device("Gone", DeviceProtocol::modbusRTU, 1), serialChannel("/dev/qv-no-such-port")),
         {66, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto thread = make(c.config);
        thread->start();
        ASSERT_TRUE(eventually([&] { return thread->getChannelStatus().code != 0; }));
        if (c.ends) {
            // The thread has to end by itself here, as stop() has not been called yet.
            ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
        } else {
            std::this_thread::sleep_for(50ms);  // several retries
            EXPECT_TRUE(thread->isRunning());
        }
        EXPECT_EQ(thread->getChannelStatus(), c.status)
            << Thread::getChannelStatusText(thread->getChannelStatus());
        // Stopping first means that no retry can add a report while the queue is counted.
        thread->stop();
        // Reported once, however often it was retried.
        EXPECT_EQ(serverQueue.size(), 1u);
        // The queue belongs to the fixture and outlives the thread, so it is emptied or the next
        // case would count this report too.
        while (serverQueue.tryPop()) {
        }
    }
}

TEST_F(ThreadTest, AReleasedEngineIsRebuiltForTheCurrentDevices) {
    const std::uint16_t port = freePort();
    auto thread = make(gatewayThread("Gate", tcpChannel(port), {device("U1", DeviceProtocol::modbusRTU, 1)}));
    thread->start();
    // An answer can take seconds under sanitizers and load; a unit expected to stay silent is
    // given a short wait, as load only delays answers.
    auto readsUnit = [&](int unit, int timeoutSeconds = 10) {
        modbus_t* master = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(master, unit);
        modbus_set_response_timeout(master, timeoutSeconds, 0);
        std::uint16_t value = 0;
        // A refused connection gives false just as a missing answer does, so the lambda can be
        // polled while the engine is still opening or being rebuilt.
        const bool ok = modbus_connect(master) == 0 && modbus_read_registers(master, 1, 1, &value) == 1;
        modbus_close(master);
        modbus_free(master);
        return ok;
    };
    ASSERT_TRUE(eventually([&] { return readsUnit(1); }));
    // Unit 2 does not exist yet, which shows that the later success comes from addDevice and not
    // from an engine that answers for any unit.
    EXPECT_FALSE(readsUnit(2, 1));
    thread->addDevice(device("U2", DeviceProtocol::modbusRTU, 2));
    EXPECT_TRUE(thread->isRunning());
    EXPECT_TRUE(eventually([&] { return readsUnit(2); }));
    thread->stop();
    // The gateway holds id 1 and the added U2 holds 3, in line with one counter numbering the
    // gateway, U1 and U2 in turn.
    EXPECT_EQ(thread->getItemId(), 1);
    EXPECT_TRUE(thread->holdsId(3));
}

TEST_F(ThreadTest, ASingleDeviceCannotTakeDevicesBehindIt) {
    auto thread = make(deviceThread(device("Pump"), tcpChannel(freePort())));
    try {
        // The thread was never started: the refusal depends on the kind of item, not on a running
        // engine.
        thread->addDevice(device("U2", DeviceProtocol::modbusRTU, 2));
        ADD_FAILURE() << "added";
    } catch (const Thread::Exception& e) {
        EXPECT_EQ(e.code, 93);
    }
}

}  // namespace
