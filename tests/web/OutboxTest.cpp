#include "web/Outbox.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ThreadBase.h"

namespace {

using Mongoose::WebServer::Message;
using Mongoose::WebServer::MessageWebsocket;
using Mongoose::WebServer::Outbox;

// An outbox on a fresh local socket pair, with the reading end kept by the test.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        outbox.open(fds[1]);
    }
    void TearDown() override
    {
        outbox.close();
        ::close(fds[0]);
    }

    void post(Common::ConnectionId id, const std::string& text)
    {
        auto message = std::make_unique<MessageWebsocket>(id, false);
        message->setBody(std::make_unique<std::string>(text));
        outbox.post(std::move(message));
    }

    // The reader's end closed and a new pipe opened, as a later body does.
    void reopen()
    {
        outbox.close();
        ::close(fds[0]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        outbox.open(fds[1]);
    }

    // What the pipe holds now.
    std::string readPipe()
    {
        char bytes[4096];
        const auto n = ::recv(fds[0], bytes, sizeof bytes, MSG_DONTWAIT);
        return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
    }

    static std::string identifier(Common::ConnectionId id)
    {
        return std::string(reinterpret_cast<const char*>(&id), sizeof id);
    }

    // Delivers what `received` announces, as "id:text" entries.
    std::vector<std::string> take(std::string& received)
    {
        std::vector<std::string> delivered;
        outbox.take(received, [&](const Message& m) {
            delivered.push_back(std::to_string(m.connectionID) + ":" + (m.body ? *m.body : ""));
        });
        return delivered;
    }

    int fds[2] = {-1, -1};
    Outbox outbox;
};

TEST_F(OutboxTest, EachMessageIsAnnouncedAndDeliveredInOrderAcrossPartialReads)
{
    post(4, "a");
    post(7, "b");
    post(4, "c");
    std::string pipe = readPipe();
    ASSERT_EQ(pipe, identifier(4) + identifier(7) + identifier(4));
    // A read that stopped inside the second identifier keeps its first bytes for the next read.
    std::string received = pipe.substr(0, sizeof(Common::ConnectionId) + 3);
    EXPECT_EQ(take(received), (std::vector<std::string>{"4:a"}));
    EXPECT_EQ(received.size(), 3u);
    received += pipe.substr(sizeof(Common::ConnectionId) + 3);
    EXPECT_EQ(take(received), (std::vector<std::string>{"7:b", "4:c"}));
    EXPECT_TRUE(received.empty());
}

TEST_F(OutboxTest, AWakeUpOutOfStepWithTheQueueThrows)
{
    struct Case {
        const char* name;
        bool queued;  // a message for connection 5 waits
        int code;
    };
    for (const Case& k : {Case{"no message", false, 35}, Case{"message for another connection", true, 36}}) {
        SCOPED_TRACE(k.name);
        if (k.queued) {
            post(5, "x");
            readPipe();
        }
        std::string received = identifier(6);
        try {
            take(received);
            ADD_FAILURE() << "no exception";
        } catch (const ::Thread::ThreadBaseException& e) {
            EXPECT_EQ(e.code, k.code);
        }
    }
}

TEST_F(OutboxTest, HeldIdentifiersGoOutTogetherOnReleaseAndACloseDropsThem)
{
    outbox.hold();
    post(4, "a");
    post(7, "b");
    EXPECT_EQ(readPipe(), "");
    outbox.release();
    std::string received = readPipe();
    ASSERT_EQ(received, identifier(4) + identifier(7));
    EXPECT_EQ(take(received), (std::vector<std::string>{"4:a", "7:b"}));
    // Released, each post wakes the reader again.
    post(5, "c");
    EXPECT_EQ(readPipe(), identifier(5));

    // Held when the reader goes: what was kept back goes with the queue, and the next body does
    // not start held.
    outbox.hold();
    post(6, "d");
    reopen();
    post(9, "new");
    std::string next = readPipe();
    EXPECT_EQ(take(next), (std::vector<std::string>{"9:new"}));
    outbox.release();
    EXPECT_EQ(readPipe(), "");
}

TEST_F(OutboxTest, WhileClosedMessagesAreDroppedAndNothingIsLeftForTheNextOpen)
{
    post(3, "queued before the close");
    outbox.close();
    post(3, "after the close");
    EXPECT_EQ(readPipe(), identifier(3));
    // The write end went with the close: the reader sees the end of the pipe.
    char byte;
    EXPECT_EQ(::recv(fds[0], &byte, 1, MSG_DONTWAIT), 0);

    reopen();
    post(9, "new");
    std::string received = readPipe();
    EXPECT_EQ(take(received), (std::vector<std::string>{"9:new"}));
}

}  // namespace
