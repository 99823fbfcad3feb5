/*
 * Checks how a memory change becomes a JSON message in the queue of each interested session, and
 * how the server thread is told to fetch it. A body is wrapped in a transaction and pushed to one
 * session or broadcast through a list; each session then hands it out with its own sequence
 * number. A server task is posted when a session first has something waiting, not again until its
 * queue is taken out, and a batch can hold such tasks back. The tests pop the queues and count the
 * tasks directly, with no service thread running.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modbus/MemoryUpdate.h"

namespace {

using namespace Mbus::Slave::Device::MemoryUpdate;
using QuorvaneServer::Thread::TaskVerb;

// The fixed address and type keep these bodies equal except for their values, so a test can
// recognise an update by its number.
std::shared_ptr<RegisterData> registerUpdate(std::vector<int> values) {
    auto data = std::make_shared<RegisterData>(false, 400001, 3);
    for (int v : values) {
        data->values().emplace_back(v);
    }
    return data;
}

std::shared_ptr<Transaction> transaction(std::shared_ptr<Data> data) {
    return std::make_shared<Transaction>(std::move(data));
}

// A text without the member, or with one that is not an integer, throws and fails the test instead
// of yielding a default number.
std::int64_t sequenceOf(const std::string& text) {
    return boost::json::parse(text).as_object().at("messageSequence").as_int64();
}

TEST(MemoryUpdateBodies, ExactJsonOfEachForm) {
    auto put = registerUpdate({1, 2});
    Session session(7, kRegisterListSession);
    // Without a server queue the update is still queued in the session, but no task is posted.
    // Tests use this when only the text or the numbering matters.
    session.push(nullptr, 1, transaction(put));
    EXPECT_EQ(session.queue.pop(),
              R"({"verb":"put","clearRegisterList":false,"registerList":{"startingAddress":400001,"registerType":3,"values":[1,2]},"messageSequence":0})");

    // The number goes on from 0 to 1 in the same session, although the verb changed from put to
    // post.
    auto post = std::make_shared<RegisterData>(true, 0, 2);
    post->setClearRegisterList();
    session.push(nullptr, 1, transaction(post));
    EXPECT_EQ(session.queue.pop(),
              R"({"verb":"post","clearRegisterList":true,"registerList":{"startingAddress":0,"registerType":2,"values":[]},"messageSequence":1})");

    Session tags(8, kTagListSession);
    tags.push(nullptr, 1, transaction(std::make_shared<TagData>(1)));
    // Tag messages write the verb as a number, where register messages use the words "put" and
    // "post". Their numbering starts at 0 again because it belongs to the session.
    EXPECT_EQ(tags.queue.pop(), R"({"verb":1,"tagList":[],"messageSequence":0})");
}

// A body kept as text is sent exactly as the tree it was made from, each session numbering it.
TEST(MemoryUpdateBodies, SharedTextReadsAsTheTreeItWasMadeFrom) {
    auto tree = registerUpdate({1, 2, 65535});
    auto text = std::make_shared<SharedText>(*tree);
    EXPECT_EQ(text->kind(), kRegisterListSession);
    Session a(1, kRegisterListSession), b(2, kRegisterListSession), tags(3, kTagListSession);
    // This uses up number 0 in session b, so the shared text must come out as 0 from one session
    // and 1 from the other.
    b.push(nullptr, 1, transaction(registerUpdate({})));
    b.queue.pop();
    for (Session* session : {&a, &b, &tags}) {
        session->push(nullptr, 1, transaction(text));
    }
    // The text keeps the kind of the body it was made from, so the tag session ignores it although
    // it was pushed there directly.
    EXPECT_TRUE(tags.queue.empty());
    EXPECT_EQ(a.queue.pop(), tree->numbered(0));
    EXPECT_EQ(b.queue.pop(), tree->numbered(1));
    EXPECT_EQ(SharedText(TagData(2)).numbered(4), R"({"verb":2,"tagList":[],"messageSequence":4})");
}

// The text written out directly reads byte for byte as the same body serialised as a JSON tree,
// whatever the verb, the flag, the address and the values.
TEST(MemoryUpdateBodies, RegisterTextMatchesTheSerialisedTree) {
    struct Case {
        bool post;
        bool clear;
        std::uint64_t address;
        std::int32_t type;
        std::vector<std::int32_t> values;
    };
    // The rows cover the edges of the text writer: no values, a single value, a negative one, and
    // the largest unsigned 64-bit address, which would be wrong if written as signed.
    const Case cases[] = {
        {false, false, 0, 0, {}},
        {true, true, 400001, 3, {0}},
        {false, false, 465535, 4, {65535, 0, 1, 32768, -1}},
        {true, false, 18446744073709551615ull, 2, {1, 0, 1, 1, 0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        RegisterData data(c.post, c.address, c.type);
        if (c.clear) {
            data.setClearRegisterList();
        }
        boost::json::array values;
        for (const std::int32_t v : c.values) {
            data.values().push_back(v);
            values.emplace_back(v);
        }
        // A Boost.JSON object serialises its members in the order they were added. The order of
        // these assignments is therefore part of what is compared, and the sequence number has to
        // come last.
        boost::json::object tree;
        tree["verb"] = c.post ? "post" : "put";
        tree["clearRegisterList"] = c.clear;
        boost::json::object list;
        list["startingAddress"] = c.address;
        list["registerType"] = c.type;
        list["values"] = std::move(values);
        tree["registerList"] = std::move(list);
        EXPECT_EQ(data.text(), boost::json::serialize(tree));
        tree["messageSequence"] = 32766;
        EXPECT_EQ(data.numbered(32766), boost::json::serialize(tree));
        // The same body is compared in three forms: written directly without a number, with one,
        // and through the shared text.
        EXPECT_EQ(SharedText(data).numbered(32766), boost::json::serialize(tree));
    }
}

// A channel thread holds its sessions' notices for the length of a pass; anything else posts at
// once. The held notices go out in order, once, when the outermost batch flushes or ends.
TEST(MemoryUpdateNotices, HeldForThePassAndPostedInOrderAtItsEnd) {
    ServerQueue server;
    Session a(1, kRegisterListSession), b(2, kRegisterListSession);
    a.push(&server, 7, transaction(registerUpdate({})));
    EXPECT_EQ(server.size(), 1u);  // no batch open: at once
    // Both the session's queue and the server's are emptied here, so the counts below start from
    // nothing and session a can be told about again.
    a.queue.popAll();
    server.tryPop();
    {
        NoticeBatch pass;
        b.push(&server, 7, transaction(registerUpdate({1})));
        {
            NoticeBatch inner;
            a.push(&server, 7, transaction(registerUpdate({2})));
            // Flushing an inner batch posts nothing; its notice passes to the outer one, which is
            // why the server queue is still empty below.
            inner.flush();
        }
        b.push(&server, 7, transaction(registerUpdate({3})));  // b was told already
        EXPECT_EQ(server.size(), 0u);
        pass.flush();
        EXPECT_EQ(server.size(), 2u);
        // A second flush finds nothing held and adds no task.
        pass.flush();
        EXPECT_EQ(server.size(), 2u);
    }
    std::vector<std::uint64_t> told;
    while (auto task = server.tryPop()) {
        told.push_back(task->parameters.at(1).getUnsignedLong());
    }
    // Session b pushed first and comes first. Its second push added an update but no notice, so
    // three updates led to two tasks.
    EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(b.queue.popAll().size(), 2u);

    // A pass that an exception cuts short still posts what it held.
    try {
        NoticeBatch pass;
        b.push(&server, 7, transaction(registerUpdate({4})));
        // The batch is destroyed while the exception unwinds, and that posts the held notice
        // before the handler runs.
        throw std::runtime_error("engine failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(server.size(), 1u);
    // Removing the task does not make the session ready to be told again; only emptying its own
    // queue does. The next push therefore adds no task, and both updates come out together.
    server.tryPop();
    b.push(&server, 7, transaction(registerUpdate({5})));
    EXPECT_EQ(server.size(), 0u);  // told already; not yet taken out
    EXPECT_EQ(b.queue.popAll().size(), 2u);
}

// A pass that goes on tells its sessions anyway once a notice has waited a while: the next
// broadcast posts it, without waiting for the pass to end.
TEST(MemoryUpdateNotices, ALongPassPostsWhatWaitedAtItsNextBroadcast) {
    ServerQueue server;
    SessionList list;
    list.create(3, kRegisterListSession);
    NoticeBatch pass;
    list.broadcast(registerUpdate({1}), &server, 2);
    // The sleep lasts at least 5 ms, so the first notice has waited long enough when the second
    // broadcast looks at it. Nothing is posted during the sleep itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    list.broadcast(registerUpdate({2}), &server, 2);
    EXPECT_EQ(server.size(), 1u);
    pass.flush();
    EXPECT_EQ(server.size(), 1u);  // nothing held twice
    EXPECT_EQ(list.popAll(3).size(), 2u);
}

TEST(MemoryUpdateQueue, NumbersRunToHighestThenStartAgain) {
    TransactionQueue queue;
    // One transaction is pushed again and again and still comes out with rising numbers, so the
    // number belongs to the queue and not to the shared transaction.
    auto shared = transaction(registerUpdate({}));
    // The loop runs through 0 to 32766, which is the full range; the push after it has to start
    // again at 0.
    for (int i = 0; i < 32767; ++i) {
        queue.push(shared);
        ASSERT_EQ(sequenceOf(queue.pop()), i);
    }
    queue.push(shared);
    EXPECT_EQ(sequenceOf(queue.pop()), 0);  // 32767 is never sent
    queue.push(shared);
    EXPECT_EQ(sequenceOf(queue.pop()), 1);
}

TEST(MemoryUpdateQueue, PopOfAnEmptyQueueThrowsAndKeepsTheCounter) {
    TransactionQueue queue;
    try {
        queue.pop();
        FAIL();
    } catch (const QueueException& e) {
        EXPECT_EQ(e.code, 34);
    }
    // The failed pop must not use up a number, or a client would see a gap before its first
    // message.
    queue.push(transaction(registerUpdate({})));
    EXPECT_EQ(sequenceOf(queue.pop()), 0);
}

TEST(MemoryUpdateSessions, OneBodySharedWithEachSessionsOwnNumber) {
    ServerQueue server;
    SessionList list;
    auto a = list.create(1, kRegisterListSession);
    auto b = list.create(2, kRegisterListSession);
    auto t = list.create(3, kTagListSession);
    // Different numbers of earlier updates bring session 1 to number 5 and session 2 to number 9
    // before the common broadcast.
    for (int i = 0; i < 5; ++i) {
        a->push(nullptr, 9, transaction(registerUpdate({})));
        a->queue.pop();
    }
    for (int i = 0; i < 9; ++i) {
        b->push(nullptr, 9, transaction(registerUpdate({})));
        b->queue.pop();
    }
    list.broadcast(registerUpdate({42}), &server, 9);
    EXPECT_TRUE(t->queue.empty());  // register data reaches no tag-list session
    const std::string textA = list.pop(1);
    const std::string textB = list.pop(2);
    EXPECT_EQ(sequenceOf(textA), 5);
    EXPECT_EQ(sequenceOf(textB), 9);
    // Everything before the sequence number has to be identical, since both sessions send the same
    // body.
    EXPECT_EQ(textA.substr(0, textA.find("\"messageSequence\"")), textB.substr(0, textB.find("\"messageSequence\"")));

    // One server task per queued update, carrying the device and the session.
    std::vector<std::uint64_t> sessionsTold;
    while (auto task = server.tryPop()) {
        EXPECT_EQ(task->verb, TaskVerb::sendSessionUpdate);
        // The first parameter is the device number given to the broadcast and the second the
        // session that has something to fetch.
        EXPECT_EQ(task->parameters.at(0).getInt(), 9);
        sessionsTold.push_back(task->parameters.at(1).getUnsignedLong());
    }
    EXPECT_EQ(sessionsTold, (std::vector<std::uint64_t>{1, 2}));
}

TEST(MemoryUpdateSessions, PendingDeletionStopsNewUpdatesButSendsQueuedOnes) {
    ServerQueue server;
    SessionList list;
    auto s = list.create(5, kRegisterListSession);
    list.broadcast(registerUpdate({1}), &server, 1);
    EXPECT_TRUE(list.markPendingDeletion(5));
    // Marking an unknown session returns false, while taking from one throws code 23, as the end
    // of this test shows.
    EXPECT_FALSE(list.markPendingDeletion(6));
    list.broadcast(registerUpdate({2}), &server, 1);
    EXPECT_EQ(server.size(), 1u);
    EXPECT_EQ(s->queue.size(), 1u);
    // Pruning removes a marked session only once its queue is empty, so an update queued before
    // the mark can still be sent.
    list.prune();  // still one queued: the session stays
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(sequenceOf(list.pop(5)), 0);
    list.prune();
    EXPECT_EQ(list.count(), 0u);
    try {
        list.pop(5);
        FAIL();
    } catch (const SessionListException& e) {
        EXPECT_EQ(e.code, 23);
    }
}

TEST(MemoryUpdateSessions, IdentifiersAreUniquePerList) {
    SessionList one, two;
    one.create(11, kRegisterListSession);
    try {
        // The identifier is taken even though the new session would be of another kind. The failed
        // call leaves the list with one session.
        one.create(11, kTagListSession);
        FAIL();
    } catch (const SessionListException& e) {
        EXPECT_EQ(e.code, 31);
    }
    EXPECT_NO_THROW(two.create(11, kRegisterListSession));
    EXPECT_EQ(one.count(), 1u);
}

TEST(MemoryUpdateSessions, PrepareDeletionMarksListAndSessions) {
    SessionList list;
    list.create(3, kRegisterListSession);
    list.create(1, kTagListSession);
    EXPECT_FALSE(list.isPendingDeletion());
    // The identifiers come back in the order the sessions were created, not sorted. With nothing
    // queued, both sessions go at the next prune.
    EXPECT_EQ(list.prepareDeletion(), (std::vector<Common::ConnectionId>{3, 1}));
    EXPECT_TRUE(list.isPendingDeletion());
    list.prune();
    EXPECT_EQ(list.count(), 0u);
}

TEST(MemoryUpdateSessions, OneTaskPerBatchAndTheBatchSentWhole) {
    ServerQueue server;
    SessionList list;
    list.create(4, kRegisterListSession);
    // A known session with an empty queue gives an empty batch, unlike the single pop, which
    // throws.
    EXPECT_TRUE(list.popAll(4).empty());  // nothing queued: nothing sent, the counter kept
    for (int i = 0; i < 3; ++i) {
        list.broadcast(registerUpdate({i}), &server, 2);
    }
    // The service thread is told once for the three.
    EXPECT_EQ(server.size(), 1u);
    auto sent = list.popAll(4);
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto body = boost::json::parse(sent[i]);
        EXPECT_EQ(body.at("messageSequence").as_int64(), i);
        EXPECT_EQ(body.at("registerList").at("values").at(0).as_int64(), i);
    }
    // Taken out, the queue tells again with its next update.
    list.broadcast(registerUpdate({3}), &server, 2);
    // The first task was left in the server queue, so a count of 2 means exactly one new task
    // since the batch was taken.
    EXPECT_EQ(server.size(), 2u);
    sent = list.popAll(4);
    ASSERT_EQ(sent.size(), 1u);
    // Numbering continues across batches: 0 to 2 went out in the first one.
    EXPECT_EQ(sequenceOf(sent[0]), 3);
    try {
        list.popAll(5);
        FAIL();
    } catch (const SessionListException& e) {
        EXPECT_EQ(e.code, 23);
    }
}

}  // namespace
