/*
 * Drives a network manager over real loopback sockets, with curl, openssl, Python scripts and raw
 * sockets as peers, and then checks the WebSocket frame helpers on plain byte strings. The manager
 * advances only when a test polls it, so blocking client work is passed to whilePolling and
 * awaited conditions to pollUntil, both given a closure that polls. The handler installed by the
 * fixture's listen writes events, requests, frames and closes into shared logs, and tests assert
 * on those logs together with the bytes the client received. The manager starts out empty, so make
 * has to run before anything listens, opens a pipe or adds a timer.
 */
#include "web/mongoose/Manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/CertificateSuite.h"
#include "tests/support/WebPeers.h"
#include "web/Router.h"
#include "web/mongoose/WsFrame.h"

namespace {

using Mongoose::Connection;
using Mongoose::Event;
using Mongoose::HttpMessage;
using Mongoose::Manager;
using Mongoose::WsMessage;
using TestSupport::RawClient;
using TestSupport::runCommand;

// Builds both the answers handlers send and the bytes tests expect back. The length is counted
// from the body, so a client on a kept-alive connection can tell where the answer ends: "ok" gives
// Content-Length: 2.
std::string reply(std::string_view body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One manager polled on the test thread, with a log of what its handlers saw.
class ManagerTest : public TestSupport::CertificateSuite {
protected:
    // Refusals for a bound are answered as the web-server thread has them answered.
    void make(Mongoose::Limits limits = {})
    {
        // This replaces any onLimit the caller put in the limits. Since the parameter is a copy,
        // the caller's own object stays as it was.
        limits.onLimit = &Mongoose::WebServer::Router::answerLimit;
        manager.emplace(std::move(limits));
    }

    // Listens on an ephemeral port with `onRequest` answering each request, logging every event.
    std::uint16_t listen(bool tls, std::function<void(Connection&, const HttpMessage&)> onRequest)
    {
        // The manager is handed a pointer to this local, so the pointer is good only until the
        // listen call returns. The paths name the certificate and key in the fixture's directory.
        const Mongoose::TlsFiles files{dir->file("cert.pem"), dir->file("key.pem")};
        // Port 0 lets the system pick a free port, and the returned number is what clients must
        // connect to.
        return manager->listen(
            tls ? "https://127.0.0.1:0" : "http://127.0.0.1:0",
            [this, onRequest](Connection& c, Event ev, const void* data) {
                // Counting comes before the dispatch, so a handler that looks at the log finds its
                // own event there. The first event also creates the connection's entry, which
                // makes events.size() the number of distinct connections seen.
                ++events[c.id()][ev];
                if (ev == Event::httpMessage) {
                    const auto& hm = *static_cast<const HttpMessage*>(data);
                    // The question mark is added back only when there is a query: method GET, uri
                    // /a and query x=1 become "GET /a?x=1", while an empty query leaves "POST /b".
                    // The entry is stored before onRequest runs, so the request is logged even if
                    // the handler never replies.
                    requests.push_back({c.id(), hm.method + " " + hm.uri + (hm.query.empty() ? "" : "?" + hm.query),
                                        hm.body});
                    onRequest(c, hm);
                } else if (ev == Event::wsMessage || ev == Event::wsControl) {
                    const auto& m = *static_cast<const WsMessage*>(data);
                    // Control frames are logged beside messages, but only messages go on to
                    // onFrame. An echo handler therefore never answers a ping or a close.
                    frames.push_back({m.opcode, m.data});
                    if (ev == Event::wsMessage) {
                        onFrame(c, m);
                    }
                } else if (ev == Event::close) {
                    closed.push_back(c.id());
                }
            },
            tls ? &files : nullptr);
    }

    std::function<void()> poller()
    {
        // The closure looks up the manager at every call, so it also works on one created later by
        // another make. It must not run while the optional is empty.
        return [this] { manager->poll(50); };
    }

    // Indexing inserts what it does not find: asking about an unknown identifier yields 0 but also
    // adds an entry, which would change events.size().
    int count(Common::ConnectionId id, Event ev) { return events[id][ev]; }

    // One logged request. The identifier shows whether two requests travelled over the same
    // connection.
    struct Request {
        Common::ConnectionId id;
        std::string line;
        std::string body;
    };

    std::map<Common::ConnectionId, std::map<Event, int>> events;
    std::vector<Request> requests;
    // Opcode and payload of each WebSocket frame event, control frames included, in the order they
    // were reported.
    std::vector<std::pair<int, std::string>> frames;
    // Identifiers in the order their close events fired. A connection closed twice would appear
    // twice, so the size checks catch duplicates as well as missing closes.
    std::vector<Common::ConnectionId> closed;
    // Read afresh for each message, so a test may set it after listening. The default does
    // nothing.
    std::function<void(Connection&, const WsMessage&)> onFrame = [](Connection&, const WsMessage&) {};
    // Last, so that its close events still find the log.
    std::optional<Manager> manager;
};

TEST_F(ManagerTest, CurlOverHttpsKeepsTheConnectionAlive)
{
    make();
    const auto port = listen(true, [](Connection& c, const HttpMessage& hm) { c.send(reply("echo:" + hm.body)); });
    ASSERT_NE(port, 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const auto r = TestSupport::whilePolling(poller(), [&] {
        // --next starts a second transfer with its own options inside the same curl process, which
        // is what makes reuse possible. %{num_connects} prints the new connections each transfer
        // needed: 1 for the first, 0 for the second. -k accepts the test certificate.
        return runCommand("curl -sk -w ' %{http_code} %{num_connects}\\n' " + base + "/a?x=1 --next -sk -w ' %{http_code} %{num_connects}\\n' " + base +
                          "/b -X POST --data-binary hello");
    });
    ASSERT_EQ(r.status, 0) << r.output;
    // The second transfer reuses the first connection.
    EXPECT_EQ(r.output, "echo: 200 1\necho:hello 200 0\n");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].line, "GET /a?x=1");
    EXPECT_EQ(requests[1].line, "POST /b");
    EXPECT_EQ(requests[0].id, requests[1].id);
    // Curl drops the connection when it exits, but the manager notices only in a later poll, so
    // the close has to be waited for.
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return closed.size() == 1; }));
    EXPECT_EQ(count(requests[0].id, Event::accept), 1);
    EXPECT_EQ(count(requests[0].id, Event::close), 1);
}

TEST_F(ManagerTest, BodyOverTheLimitIsAnswered400AndClosed)
{
    Mongoose::Limits limits;
    limits.maxBody = 1000;
    make(limits);
    const auto port = listen(true, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });
    // The two files sit on either side of the bound: 1000 bytes equal maxBody and are accepted,
    // 1001 are one too many.
    TestSupport::writeFile(dir->file("small.bin"), std::string(1000, 'a'));
    TestSupport::writeFile(dir->file("big.bin"), std::string(1001, 'a'));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/put";
    const auto r = TestSupport::whilePolling(poller(), [&] {
        return runCommand("curl -sk -w ' %{http_code}\\n' -X PUT --data-binary @" + dir->file("small.bin") + " " +
                          url + "; curl -sk -w ' %{http_code}\\n' -X PUT --data-binary @" + dir->file("big.bin") +
                          " " + url);
    });
    EXPECT_EQ(r.output, "ok 200\n{\"code\":1,\"message\":\"Request body was not valid.\"} 400\n");
    // The refused upload must not reach the request handler, so only the small one is in the log.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.size(), 1000u);
}

TEST_F(ManagerTest, DeclaredBodyLengthIsCheckedAgainstTheDefaultLimitBeforeTheBody)
{
    make();
    const auto port = listen(false, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });
    struct Case {
        std::size_t length;
        bool refused;
    };
    // The default bound is inclusive: 67108864 bytes are accepted and 67108865 refused.
    for (const Case& k : {Case{64u * 1024 * 1024 + 1, true}, Case{64u * 1024 * 1024, false}}) {
        SCOPED_TRACE(k.length);
        // A refusal is waited for generously, as load only delays it; an accepted request is
        // seen by the read giving up, so that wait is short.
        RawClient client(port, std::chrono::seconds(k.refused ? 30 : 2));
        // Just three bytes of the declared body are sent. A refusal can therefore come only from
        // the declared length, not from counting received bytes.
        client.send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(k.length) + "\r\n\r\nabc");
        bool wasClosed = false;
        const auto got = TestSupport::whilePolling(poller(), [&] { return client.readToClose(&wasClosed); });
        if (k.refused) {
            EXPECT_TRUE(wasClosed);
            EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\nContent-Length: 50\r\n\r\n"
                           "{\"code\":1,\"message\":\"Request body was not valid.\"}");
        } else {
            // Accepted and waiting for the rest of the body.
            EXPECT_FALSE(wasClosed);
            EXPECT_EQ(got, "");
        }
    }
    // Neither case delivers a request: one is refused, and the other never receives its full body.
    EXPECT_TRUE(requests.empty());
}

TEST_F(ManagerTest, ExpectContinueIsAnsweredBeforeTheBody)
{
    make();
    const auto port = listen(false, [](Connection& c, const HttpMessage& hm) { c.send(reply("got:" + hm.body)); });
    RawClient client(port);
    // The header goes out alone, as a client does that waits for permission before sending the
    // body.
    client.send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    // readAtLeast adds to what is already in got. That is why the second wait below asks for the
    // interim and final answers together instead of the final one alone.
    ASSERT_TRUE(TestSupport::whilePolling(poller(), [&] { return client.readAtLeast(got, interim.size()); }));
    EXPECT_EQ(got, interim);
    client.send("hello");
    const auto full = interim + reply("got:hello");
    ASSERT_TRUE(TestSupport::whilePolling(poller(), [&] { return client.readAtLeast(got, full.size()); }));
    EXPECT_EQ(got, full);
}

// The same bound has to cover three waits: a TLS handshake that never starts, a first header that
// never ends, and a later header left unfinished on a kept-alive connection. It must not apply
// between requests, when no header has begun.
TEST_F(ManagerTest, HandshakeAndHeaderTimeOutButAnIdleKeptAliveConnectionStays)
{
    Mongoose::Limits limits;
    // Long enough that a loaded machine reads the idle client's whole request before it passes.
    limits.headerTimeout = std::chrono::milliseconds(1000);
    make(limits);
    const auto tlsPort = listen(true, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });
    const auto plainPort = listen(false, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });

    RawClient silentTls(tlsPort, std::chrono::seconds(20));                // never starts the handshake
    RawClient partialHeader(plainPort, std::chrono::seconds(20));          // a header that never ends
    partialHeader.send("GET / HTTP/1.1\r\nHost: a\r\n");
    RawClient secondPartial(plainPort, std::chrono::seconds(20));          // a full request, then a partial one
    // Both pieces go out in one write, so the start of the second header may already be buffered
    // while the first request is being answered. The time-out must still be applied to it.
    secondPartial.send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /again HTTP/1.1\r\n");
    RawClient idle(plainPort, std::chrono::seconds(2));                    // a full request, then nothing
    idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");

    // The idle client's connection ages during this loop as well, since each poll serves all
    // connections. Its own read starts only after the other three have been closed.
    for (RawClient* c : {&silentTls, &partialHeader, &secondPartial}) {
        bool wasClosed = false;
        TestSupport::whilePolling(poller(), [&] { return c->readToClose(&wasClosed); });
        EXPECT_TRUE(wasClosed);
    }
    // Well past the time-out: still open, so the read gives up after its own 2 s.
    bool wasClosed = true;
    const auto got = TestSupport::whilePolling(poller(), [&] { return idle.readToClose(&wasClosed); });
    EXPECT_FALSE(wasClosed);
    EXPECT_EQ(got, reply("ok"));
}

TEST_F(ManagerTest, IdleKeptAliveConnectionsAndSlowBodiesAreClosedAfterTheirBounds)
{
    Mongoose::Limits limits;
    // Long enough that a loaded machine reads each client's request before it passes.
    limits.idleTimeout = std::chrono::milliseconds(1000);
    limits.bodyTimeout = std::chrono::milliseconds(1000);
    make(limits);
    const auto port = listen(false, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });

    RawClient idle(port, std::chrono::seconds(20));      // answered, then nothing
    idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    RawClient slowBody(port, std::chrono::seconds(20));  // a body that never completes
    slowBody.send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    RawClient chunked(port, std::chrono::seconds(20));   // the same without a declared length
    // One complete chunk of three bytes without the closing zero-length chunk, so the body stays
    // unfinished although no length was promised.
    chunked.send("PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    for (RawClient* c : {&idle, &slowBody, &chunked}) {
        bool wasClosed = false;
        const auto got = TestSupport::whilePolling(poller(), [&] { return c->readToClose(&wasClosed); });
        EXPECT_TRUE(wasClosed);
        // The idle client keeps the answer it had already received. The two slow uploads are
        // closed without a byte, so no refusal text is sent for a body that times out.
        EXPECT_EQ(got, c == &idle ? reply("ok") : "");
    }
    // Only the idle client's request was complete. The partial bodies never reach the handler.
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ManagerTest, BodiesBeyondTheBudgetWaitUnreadUntilRoomIsGivenBack)
{
    Mongoose::Limits limits;
    limits.maxBody = 1000;
    // Each body fits on its own, but two need 1000 + 1000 = 2000 bytes, more than the shared 1500.
    limits.maxBodiesInFlight = 1500;
    make(limits);
    const auto port = listen(false, [](Connection& c, const HttpMessage& hm) { c.send(reply(hm.body)); });
    RawClient first(port);
    // The header is sent without its body, so room is taken for the declared 1000 bytes while none
    // of them have arrived.
    first.send("PUT /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n");
    // The first header is read (and its room taken) before the second client connects.
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return !events.empty(); }));
    // The event seen above may be just the accept, so further polls give the manager time to read
    // the header. Otherwise the second client could take the room first.
    for (int i = 0; i < 20; ++i) {
        manager->poll(10);
    }
    // The second body does not fit beside the first: it waits, and is served once the first is done.
    RawClient second(port);
    second.send("PUT /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
    for (int i = 0; i < 20; ++i) {
        manager->poll(10);
    }
    // The second request has been sent in full, so an empty log means that the budget is holding
    // it back, not that data is lacking.
    EXPECT_TRUE(requests.empty());
    first.send(std::string(1000, 'a'));
    std::string got;
    ASSERT_TRUE(TestSupport::whilePolling(poller(), [&] { return first.readAtLeast(got, reply(std::string(1000, 'a')).size()); }));
    // readAtLeast appends, so the first client's answer must go before the second one's is
    // collected.
    got.clear();
    ASSERT_TRUE(TestSupport::whilePolling(poller(), [&] { return second.readAtLeast(got, reply(std::string(1000, 'b')).size()); }));
    EXPECT_EQ(got, reply(std::string(1000, 'b')));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].line, "PUT /1");
}

TEST_F(ManagerTest, PipelinedRequestsAreAnsweredInOrderWhenTheFirstReplyComesLater)
{
    make();
    // Zero stands for "no request held yet"; the wait below ends once the handler has stored an
    // identifier.
    Common::ConnectionId waiting = 0;
    const auto port = listen(false, [&](Connection& c, const HttpMessage& hm) {
        if (hm.uri == "/later") {
            waiting = c.id();  // answered from outside the request's handler, as the service thread does
        } else {
            c.send(reply("now"));
        }
    });
    RawClient client(port);
    // Both requests arrive in one write, so the second is available while the first still has no
    // answer.
    client.send("GET /later HTTP/1.1\r\nHost: a\r\n\r\nGET /now HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return waiting != 0; }));
    // These polls give the second request every chance to be dispatched too early. The log must
    // still hold one entry afterwards.
    for (int i = 0; i < 20; ++i) {
        manager->poll(10);
    }
    EXPECT_EQ(requests.size(), 1u);
    // The client is still connected, so the lookup is expected to find the connection. Sending
    // this answer completes the first request and lets the second be handled.
    manager->find(waiting)->send(reply("later"));
    const std::string expected = reply("later") + reply("now");
    std::string got;
    ASSERT_TRUE(TestSupport::whilePolling(poller(), [&] { return client.readAtLeast(got, expected.size()); }));
    EXPECT_EQ(got, expected);
}

TEST_F(ManagerTest, OpensslClientIsRefusedTls11AndAcceptedTls12)
{
    make();
    const auto port = listen(true, [](Connection& c, const HttpMessage&) { c.send(reply("ok")); });
    // Security level 0 lets the openssl client offer TLS 1.1, which stricter levels rule out, so
    // the client itself does not prevent the attempt. Input from /dev/null ends the session right
    // after the handshake, and the exit status tells whether it succeeded.
    const auto sClient = [](std::uint16_t p, const std::string& version) {
        return "openssl s_client -connect 127.0.0.1:" + std::to_string(p) + " " + version +
               " -cipher 'DEFAULT:@SECLEVEL=0' </dev/null";
    };
    const auto refused = TestSupport::whilePolling(poller(), [&] { return runCommand(sClient(port, "-tls1_1")); });
    EXPECT_NE(refused.status, 0) << refused.output;
    const auto accepted = TestSupport::whilePolling(poller(), [&] { return runCommand(sClient(port, "-tls1_2")); });
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_NE(accepted.output.find("TLSv1.2"), std::string::npos) << accepted.output;

    // The same TLS 1.1 client reaches a server that allows it, so the refusal above is ours.
    TestSupport::writeFile(dir->file("tls11.py"), R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_1
ctx.maximum_version = ssl.TLSVersion.TLSv1_1
ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); s.settimeout(20)
try:
    t = ctx.wrap_socket(c, server_side=True)
    t.recv(1)
    t.close()
except Exception:
    pass
)");
    // The comparison server runs as a separate process. It takes a free port, prints it, serves
    // one TLS 1.1 connection and ends when the client leaves.
    FILE* peer = ::popen(("/usr/bin/python3 -W ignore " + dir->file("tls11.py") + " " + dir->file("cert.pem") + " " +
                          dir->file("key.pem")).c_str(), "r");
    ASSERT_NE(peer, nullptr);
    unsigned peerPort = 0;
    // Blocks until the script has printed its port. The script listens before it prints, so the
    // client cannot connect too early.
    ASSERT_EQ(std::fscanf(peer, "%u", &peerPort), 1);
    // No polling is needed here, because the peer is the Python process and not the manager.
    const auto reached = runCommand(sClient(static_cast<std::uint16_t>(peerPort), "-tls1_1"));
    ::pclose(peer);
    EXPECT_EQ(reached.status, 0) << reached.output;
    EXPECT_NE(reached.output.find("TLSv1.1"), std::string::npos) << reached.output;
}

TEST_F(ManagerTest, PythonWebSocketClient)
{
    make();
    const auto port = listen(true, [](Connection& c, const HttpMessage& hm) {
        if (hm.uri == "/ws") {
            c.wsUpgrade(hm);
        } else {
            c.send(reply("plain"));
        }
    });
    // Echoes opcode, size and at most 20 bytes of the payload, which keeps the output short while
    // still showing that the whole message arrived: 300 times "x" gives "echo:1:300:" and twenty
    // "x".
    onFrame = [](Connection& c, const WsMessage& m) {
        if (m.data == "ping me") {
            // The ping is sent before the echo, so the client must receive opcode 9 first and the
            // text after it.
            c.wsSend("", Mongoose::WsOp::ping);
        }
        c.wsSend("echo:" + std::to_string(m.opcode) + ":" + std::to_string(m.data.size()) + ":" +
                     m.data.substr(0, 20),
                 Mongoose::WsOp::text);
    };
    // The sizes 5, 300 and 70000 use the three length forms of a frame: in the second byte, in 16
    // bits and in 64 bits. The three fragments "frag", "ment" and "ed" must arrive as one message
    // of 10 bytes under the first frame's text opcode. Passing True to recv_data_frame makes the
    // client return control frames too, so pings and pongs can be printed.
    const std::string script = R"(
import ssl, sys, websocket
from websocket import ABNF
ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % int(sys.argv[1]), sslopt={"cert_reqs": ssl.CERT_NONE})
ws.send("hello"); print(ws.recv())
ws.send("x" * 300); print(ws.recv())
ws.send("y" * 70000); print(ws.recv())
ws.send_frame(ABNF.create_frame("frag", ABNF.OPCODE_TEXT, fin=0))
ws.send_frame(ABNF.create_frame("ment", ABNF.OPCODE_CONT, fin=0))
ws.send_frame(ABNF.create_frame("ed", ABNF.OPCODE_CONT, fin=1))
print(ws.recv())
ws.ping("abc")
op, frame = ws.recv_data_frame(True)
print(op, frame.data.decode())
ws.send("ping me")
op, frame = ws.recv_data_frame(True)
print(op, frame.data.decode())
print(ws.recv())
ws.close()
)";
    TestSupport::writeFile(dir->file("ws.py"), script);
    const auto r = TestSupport::whilePolling(
        poller(), [&] { return runCommand("/usr/bin/python3 " + dir->file("ws.py") + " " + std::to_string(port)); });
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "echo:1:5:hello\n"
              "echo:1:300:xxxxxxxxxxxxxxxxxxxx\n"
              "echo:1:70000:yyyyyyyyyyyyyyyyyyyy\n"
              "echo:1:10:fragmented\n"
              "10 abc\n"   // our automatic pong to the client's ping
              "9 \n"       // the server's ping
              "echo:1:7:ping me\n");
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return closed.size() == 1; }));
    const auto id = closed[0];
    EXPECT_EQ(count(id, Event::wsOpen), 1);
    EXPECT_EQ(count(id, Event::close), 1);
    // The client's ping, its automatic pong to ours, and its close, in order.
    std::vector<int> controls;
    for (const auto& [op, data] : frames) {
        // Opcodes from 8 up are control frames: 8 is close, 9 ping and 10 pong.
        if (op >= 8) {
            controls.push_back(op);
        }
    }
    EXPECT_EQ(controls, (std::vector<int>{9, 10, 8}));
}

TEST_F(ManagerTest, UpgradeWithoutKeyIs426AndStaysHttp)
{
    make();
    // Starts as true so that the check fails if the handler never runs.
    bool wasWebsocket = true;
    const auto port = listen(true, [&](Connection& c, const HttpMessage& hm) {
        // A plain GET has no WebSocket key. wsUpgrade then sends the 426 answer itself, so the
        // handler adds nothing.
        c.wsUpgrade(hm);
        wasWebsocket = c.isWebsocket();
    });
    const auto r = TestSupport::whilePolling(poller(), [&] {
        return runCommand("curl -sk -i https://127.0.0.1:" + std::to_string(port) + "/ws");
    });
    EXPECT_EQ(r.output, "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 20\r\n\r\nWS upgrade expected\n");
    EXPECT_FALSE(wasWebsocket);
}

TEST_F(ManagerTest, UnmaskedClientFrameClosesTheWebSocket)
{
    make();
    const auto port = listen(false, [](Connection& c, const HttpMessage& hm) { c.wsUpgrade(hm); });
    RawClient client(port);
    client.send("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // A masked "Hi", then the same unmasked.
    const std::string masked = std::string("\x81\x82\x01\x02\x03\x04", 6) + char('H' ^ 1) + char('i' ^ 2);
    // Both frames go out in one write. The valid one must still be delivered before the unmasked
    // one ends the connection.
    client.send(masked + std::string("\x81\x02Hi", 4));
    bool wasClosed = false;
    const auto got = TestSupport::whilePolling(poller(), [&] { return client.readToClose(&wasClosed); });
    EXPECT_TRUE(wasClosed);
    // RFC 6455's own example key.
    EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
    // One frame means that the unmasked "Hi" was dropped and not reported as a second message.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (std::pair<int, std::string>{1, "Hi"}));
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(ManagerTest, MarkClosingFlushesWhatWasQueued)
{
    make();
    // Listens directly and not through the fixture's helper, because the data has to be queued at
    // accept, before any request exists.
    const auto port = manager->listen("http://127.0.0.1:0", [&](Connection& c, Event ev, const void*) {
        if (ev == Event::accept) {
            // Three megabytes are unlikely to fit into the socket at once, so most of it is still
            // queued when markClosing is called. A close that dropped the queue would show up as a
            // short read.
            c.send(std::string(3 * 1024 * 1024, 'r'));
            c.markClosing();
        } else if (ev == Event::close) {
            closed.push_back(c.id());
        }
    });
    RawClient client(port);
    bool wasClosed = false;
    const auto got = TestSupport::whilePolling(poller(), [&] { return client.readToClose(&wasClosed); });
    EXPECT_TRUE(wasClosed);
    EXPECT_EQ(got.size(), 3u * 1024 * 1024);
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(ManagerTest, ClientThatNeverReadsIsClosedWhileAnotherIsServed)
{
    Mongoose::Limits limits;
    // Each big answer is a little over 1 MiB, so a few unsent ones pass this bound, while the 200
    // requests below ask for about 200 MiB.
    limits.maxUnsentOutput = 4 * 1024 * 1024;
    make(limits);
    const std::string big = reply(std::string(1024 * 1024, 'b'));
    const auto port = listen(false, [&](Connection& c, const HttpMessage& hm) {
        c.send(hm.uri == "/big" ? big : reply("small"));
    });
    RawClient hog(port);
    // A small receive buffer limits what the kernel takes in for the client, so the unread answers
    // pile up in the manager's own output.
    hog.setReceiveBuffer(4096);
    // This local hides the fixture's log of the same name, which is why the log is written as
    // this->requests below.
    std::string requests;
    for (int i = 0; i < 200; ++i) {
        requests += "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    hog.send(requests);
    // The hog's requests arrive first; it is closed while the other client gets its answers.
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return this->requests.size() >= 2; }));
    // Curl has not started yet, so the first logged request can only be the hog's.
    const auto hogId = this->requests[0].id;
    const auto r = TestSupport::whilePolling(poller(), [&] {
        return runCommand("curl -s http://127.0.0.1:" + std::to_string(port) + "/a http://127.0.0.1:" +
                          std::to_string(port) + "/b");
    });
    EXPECT_EQ(r.output, "smallsmall");
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return count(hogId, Event::close) == 1; }));
}

TEST_F(ManagerTest, WakeUpPipeKeepsAPartialIdentifier)
{
    make();
    std::vector<std::uint64_t> ids;
    const int writeEnd = manager->openPipe([&](Connection&, Event ev, const void* data) {
        if (ev != Event::read) {
            return;
        }
        // For a pipe, the read event passes the buffer of bytes not yet consumed. The handler
        // removes what it has used, and the remainder is kept for the next read, hence the cast to
        // a mutable string.
        auto& received = *static_cast<std::string*>(const_cast<void*>(data));
        std::size_t offset = 0;
        // Takes whole identifiers only. With 11 bytes the loop runs once, offset goes from 0 to 8
        // and stops because 16 exceeds 11; erasing 8 leaves 3. Five more bytes complete the second
        // identifier.
        for (; offset + sizeof(std::uint64_t) <= received.size(); offset += sizeof(std::uint64_t)) {
            std::uint64_t id;
            // Copying avoids reading an integer from a position in the buffer that may not be
            // aligned for one.
            std::memcpy(&id, received.data() + offset, sizeof id);
            ids.push_back(id);
        }
        received.erase(0, offset);
    });
    ASSERT_GE(writeEnd, 0);
    const std::uint64_t a = 0x0102030405060708ull, b = 0xFFFF'FFFF'0000'0001ull;
    char bytes[16];
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
    // Eleven bytes are all of a and the first three of b, so the split falls inside an identifier.
    ASSERT_EQ(::write(writeEnd, bytes, 11), 11);
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return ids.size() == 1; }));
    // Three bytes of b are held; the rest arrive alone.
    for (int i = 0; i < 5; ++i) {
        manager->poll(10);
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{a}));
    ASSERT_EQ(::write(writeEnd, bytes + 11, 5), 5);
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return ids.size() == 2; }));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{a, b}));
    ::close(writeEnd);
}

TEST_F(ManagerTest, DestructionFiresEachCloseExactlyOnce)
{
    make();
    const auto port = listen(true, [](Connection& c, const HttpMessage& hm) {
        if (hm.uri == "/ws") {
            c.wsUpgrade(hm);
        }
    });
    const auto plain = listen(false, [](Connection&, const HttpMessage&) {});
    // The pipe's handler counts events but does not add to closed, which explains the differing
    // totals below.
    const int writeEnd = manager->openPipe([&](Connection& c, Event ev, const void*) { ++events[c.id()][ev]; });
    RawClient a(plain), b(plain), gone(plain), tlsNoHandshake(port);
    // Four clients and the pipe make five, so the listeners are not part of the count.
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return manager->connectionCount() == 5; }));
    gone.close();
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return closed.size() == 1; }));
    std::vector<Common::ConnectionId> live;
    manager->forEach([&](Connection& c) { live.push_back(c.id()); });
    ASSERT_EQ(live.size(), 4u);
    // Destroys the manager while two plain clients, one client without a handshake and the pipe
    // are open. Each of them must get its close event now.
    manager.reset();
    // One from the client that left earlier and three from the destruction. The pipe's close
    // appears only in events.
    EXPECT_EQ(closed.size(), 4u);
    for (const auto& [id, perEvent] : events) {
        // The map is const here, so a missing close is turned into 0 by hand; at would throw and
        // operator[] is not available.
        EXPECT_EQ(perEvent.count(Event::close) ? perEvent.at(Event::close) : 0, 1) << id;
    }
    EXPECT_EQ(events.size(), 5u);
    // Identifiers are unique across managers.
    make();
    // Opening a pipe is enough to obtain a connection identifier from the new manager, with no
    // client needed.
    const int secondPipe = manager->openPipe([](Connection&, Event, const void*) {});
    std::vector<Common::ConnectionId> fresh;
    manager->forEach([&](Connection& c) { fresh.push_back(c.id()); });
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(events.count(fresh[0]), 0u);
    EXPECT_GT(fresh[0], *std::max_element(live.begin(), live.end()));
    ::close(writeEnd);
    ::close(secondPipe);
}

TEST_F(ManagerTest, TimersRepeatFireOnceAndCancel)
{
    make();
    int repeating = 0, once = 0, cancelled = 0;
    manager->addTimer(std::chrono::milliseconds(20), true, [&] { ++repeating; });
    manager->addTimer(std::chrono::milliseconds(20), false, [&] { ++once; });
    const auto id = manager->addTimer(std::chrono::milliseconds(20), true, [&] { ++cancelled; });
    // Cancelled before the first poll, so the callback has had no chance to run.
    manager->cancelTimer(id);
    // All timers share one interval, so after four repeats the one-shot would have fired again if
    // it were repeating.
    ASSERT_TRUE(TestSupport::pollUntil(poller(), [&] { return repeating >= 4; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelled, 0);
}

TEST(WsFrame, KeysCloseCodesAndUtf8)
{
    using namespace Mongoose::WsFrame;
    EXPECT_TRUE(validClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // A valid key is 16 bytes in base64, so 24 characters. The refused ones are empty, one
    // character short, carry non-zero unused bits ("R" in place of "Q"), contain a character
    // outside the alphabet, or go on after the padding.
    for (const char* key : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25j!Q==",
                            "dGhlIHNhbXBsZSBub25jZQ==AAAA"}) {
        EXPECT_FALSE(validClientKey(key)) << key;
    }
    for (std::uint16_t code : {1000, 1003, 1007, 1011, 1014, 3000, 4999}) {
        EXPECT_TRUE(sendableCloseCode(code)) << code;
    }
    // Besides numbers outside the accepted ranges, this covers 1005, 1006 and 1015, which the
    // protocol reserves for local reporting and which must not be sent in a close frame.
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000}) {
        EXPECT_FALSE(sendableCloseCode(code)) << code;
    }
    // The last three texts lie at the edges of the valid range: the highest code point, U+10FFFF,
    // and the neighbours of the surrogate block, U+D7FF and U+E000.
    for (const char* text : {"", "plain", "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", "\xf4\x8f\xbf\xbf",
                             "\xed\x9f\xbf", "\xee\x80\x80"}) {
        EXPECT_TRUE(validUtf8(text)) << ::testing::PrintToString(text);
    }
    // Covers a lone continuation byte, overlong forms, a surrogate, values above U+10FFFF, cut-off
    // sequences and a byte that never occurs in UTF-8. The last literal is split so that "b" is
    // not read as part of the hex escape.
    for (const char* text : {"\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x80\x80\xaf",
                             "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xce", "\xe1\xbd", "a\xff" "b"}) {
        EXPECT_FALSE(validUtf8(text)) << ::testing::PrintToString(text);
    }
}

TEST(WsFrame, HeaderForms)
{
    using Mongoose::WsFrame::Parse;
    struct Case {
        std::string bytes;
        Parse result;
        std::uint64_t length;
    };
    // Lengths are given explicitly because many of the strings contain zero bytes. A header is
    // complete once all four mask bytes are there, even with no payload: three of them are
    // incomplete, four give length 5. The 16-bit form reads 0x0100 as 256 and takes 2 + 2 + 4 = 8
    // bytes; the 64-bit form takes 2 + 8 + 4 = 14. The oversized ping is refused before its mask
    // has arrived.
    const Case cases[] = {
        {std::string("\x81", 1), Parse::incomplete, 0},
        {std::string("\x81\x85\x01\x02\x03", 5), Parse::incomplete, 0},
        {std::string("\x81\x85\x01\x02\x03\x04", 6), Parse::ok, 5},
        {std::string("\x82\xFE\x01\x00\x00\x00\x00\x00", 8), Parse::ok, 256},
        {std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04", 14), Parse::ok, 1ull << 32},
        {std::string("\xC1\x80\x00\x00\x00\x00", 6), Parse::bad, 0},   // reserved bit
        {std::string("\x83\x80\x00\x00\x00\x00", 6), Parse::bad, 0},   // opcode 3
        {std::string("\x09\x80\x00\x00\x00\x00", 6), Parse::bad, 0},   // fragmented ping
        {std::string("\x89\xFE\x00\x7E", 4), Parse::bad, 0},           // ping of 126 bytes
    };
    for (const auto& k : cases) {
        Mongoose::WsFrame::Header h;
        EXPECT_EQ(Mongoose::WsFrame::parseHeader(k.bytes, h), k.result) << ::testing::PrintToString(k.bytes);
        if (k.result == Parse::ok) {
            EXPECT_EQ(h.length, k.length);
            // Each accepted input consists of a header alone, so the parsed header size must equal
            // the whole input.
            EXPECT_EQ(h.headerSize, k.bytes.size());
        }
    }
    // Server frames carry no mask, so the second byte is the bare length. A payload of 200 bytes
    // is over 125 and needs the 16-bit form: 0x7E followed by 0x00C8.
    EXPECT_EQ(Mongoose::WsFrame::serverFrame("", 1), std::string("\x81\x00", 2));
    EXPECT_EQ(Mongoose::WsFrame::serverFrame(std::string(200, 'a'), 1).substr(0, 4), std::string("\x81\x7E\x00\xC8", 4));
}

}  // namespace
