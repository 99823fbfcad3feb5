#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "modbus/MemoryUpdate.h"

namespace {

using namespace Mbus::Slave::Device::MemoryUpdate;

// Channel threads change registers while the service thread sends: every session must receive
// every update of its kind, those of one thread in their order, numbered without a gap. Half the
// threads hold their notices for passes of a few writes, as a channel thread serving several
// masters does.
TEST(MemoryUpdateThreads, SessionsReceiveEveryUpdateInOrderWhileChannelsPush) {
    constexpr int channels = 16;
    constexpr int updatesPerChannel = 1000;
    constexpr int writesPerPass = 4;
    const std::vector<Common::ConnectionId> registerSessions = {1, 2, 3};
    ServerQueue server;
    SessionList list;
    for (const Common::ConnectionId id : registerSessions) {
        list.create(id, kRegisterListSession);
    }
    list.create(9, kTagListSession);

    std::atomic<int> running{channels};
    std::map<Common::ConnectionId, std::vector<std::string>> sent;
    std::thread service([&] {
        // As the server's loop: wait for a task, send what its session has queued.
        for (;;) {
            const bool finished = running.load() == 0;
            while (auto task = server.tryPop()) {
                const Common::ConnectionId id = task->parameters.at(1).getUnsignedLong();
                for (std::string& text : list.popAll(id)) {
                    sent[id].push_back(std::move(text));
                }
            }
            if (finished) {
                return;
            }
            server.waitForItem(std::chrono::milliseconds(50));
        }
    });
    std::vector<std::thread> threads;
    for (int channel = 0; channel < channels; ++channel) {
        threads.emplace_back([&, channel] {
            for (int i = 0; i < updatesPerChannel; i += writesPerPass) {
                std::optional<NoticeBatch> pass;
                if (channel % 2 == 1) {
                    pass.emplace();
                }
                for (int k = i; k < std::min(i + writesPerPass, updatesPerChannel); ++k) {
                    auto data = std::make_shared<RegisterData>(false, static_cast<std::uint64_t>(channel), 3);
                    data->values().emplace_back(k);
                    list.broadcast(std::move(data), &server, 1);
                }
                if (pass) {
                    pass->flush();
                }
            }
            running.fetch_sub(1);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    service.join();

    EXPECT_EQ(sent.count(9), 0u);  // register updates reach no tag-list session
    for (const Common::ConnectionId id : registerSessions) {
        const auto& texts = sent[id];
        ASSERT_EQ(texts.size(), std::size_t{channels * updatesPerChannel}) << "session " << id;
        std::vector<std::int64_t> next(channels, 0);
        for (std::size_t n = 0; n < texts.size(); ++n) {
            const auto body = boost::json::parse(texts[n]).as_object();
            ASSERT_EQ(body.at("messageSequence").as_int64(), static_cast<std::int64_t>(n)) << "session " << id;
            const auto& registers = body.at("registerList").as_object();
            const auto channel = registers.at("startingAddress").to_number<std::size_t>();
            ASSERT_EQ(registers.at("values").at(0).as_int64(), next.at(channel)++) << "session " << id;
        }
    }
}

}  // namespace
