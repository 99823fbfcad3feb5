#include "web/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "tests/support/CertificateSuite.h"
#include "tests/support/WebPeers.h"

// AddressSanitizer holds freed memory back for a while to catch late uses; at its default of
// 256 MiB that alone would exceed what the streaming test lets a download cost (TLS allocates and
// frees for every record). A small hold still catches the uses that follow soon after a free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace {

using Mongoose::WebServer::Thread;
using QuorvaneServer::Thread::TaskVerb;
using TestSupport::runCommand;
namespace RI = Common::ReceiveItem;

// Breaks the wake-up protocol from outside: writes `bytes` into every local stream socket of the
// process. The two ends of the wake-up pipe are the only ones; what goes into its read end only
// reaches the write end, which nobody reads.
void writeToLocalSockets(const std::string& bytes)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int domain = 0;
        int type = 0;
        socklen_t length = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
            continue;
        }
        length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

struct ServerTask {
    TaskVerb verb;
    Common::ConnectionId connection = 0;  // for the session closes
};

// A web-server thread on two free loopback ports, with the service side played by the test.
class ThreadTest : public TestSupport::CertificateSuite {
protected:
    void SetUp() override
    {
        settings.ipAddress = "127.0.0.1";
        settings.portHTTPS = TestSupport::freePort();
        settings.portHTTP = TestSupport::freePort();
        settings.tlsCertPath = dir->file("cert.pem");
        settings.tlsKeyPath = dir->file("key.pem");
        thread.emplace(dir->file("WebApp"), settings, &serverQueue);
        startAndWait();
    }

    void TearDown() override
    {
        if (thread->isRunning()) {
            thread->stop();
        }
    }

    void startAndWait()
    {
        thread->start();
        // Listening once a connection goes through; under sanitizers and load that can take a while.
        // The HTTP listener opens just after the HTTPS one, so both are waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const std::uint16_t port : {settings.portHTTPS, settings.portHTTP}) {
            bool open = false;
            while (!open && std::chrono::steady_clock::now() < deadline) {
                try {
                    TestSupport::RawClient probe(port);
                    open = true;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
            }
            if (!open)
                FAIL() << "the listener on port " << port << " did not open";
        }
    }

    std::string https(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(settings.portHTTPS) + path;
    }

    // Moves what the server queue holds into `tasks`, keeping request objects aside.
    void drain()
    {
        while (auto task = serverQueue.tryPop()) {
            ServerTask t{task->verb};
            if (task->verb == TaskVerb::closeConfigSession || task->verb == TaskVerb::closeListSession) {
                t.connection = task->parameters.at(0).getUnsignedLong();
            }
            if (task->verb == TaskVerb::processReceivedItem) {
                auto item = thread->getRouter().popReceivedItem();
                EXPECT_TRUE(item);
                items.push_back(std::move(item));
            }
            tasks.push_back(t);
        }
    }

    // Waits for the server queue to hold a task satisfying `pred`.
    bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return TestSupport::pollUntil(
            [this] {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            [&] { return pred(); }, limit);
    }

    int countTasks(TaskVerb verb, Common::ConnectionId connection = 0) const
    {
        int n = 0;
        for (const auto& t : tasks) {
            n += t.verb == verb && (connection == 0 || t.connection == connection);
        }
        return n;
    }

    static void writeScript(const std::string& name, const std::string& text)
    {
        TestSupport::writeFile(dir->file(name), text);
    }

    // The opening of a Python client that asks the HTTPS port (argv[1]) for `path`; argv[2] is the
    // folder the test and the client signal each other in.
    static std::string fileRequestScript(const std::string& path)
    {
        return R"(
import os, socket, ssl, sys, time
port, folder = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
s.settimeout(120)
s.sendall(b"GET )" + path + R"( HTTP/1.1\r\nHost: a\r\n\r\n")
)";
    }

    std::string python(const std::string& script) const
    {
        return "/usr/bin/python3 " + dir->file(script) + " " + std::to_string(settings.portHTTPS);
    }

    Common::JSONObject::WebServerSettings settings;
    Thread::ServerQueue serverQueue;
    std::optional<Thread> thread;
    std::vector<ServerTask> tasks;
    std::vector<std::unique_ptr<RI::ReceiveItem>> items;
};

TEST_F(ThreadTest, StartWhileRunningThrows20AndStopWaitsForTheBody)
{
    try {
        thread->start();
        FAIL() << "no exception";
    } catch (const Thread::ThreadException& e) {
        EXPECT_EQ(e.code, 20);
        EXPECT_STREQ(e.what(), "Attempted to start web server thread while thread was already running.");
    }
    thread->stop();
    EXPECT_FALSE(thread->isRunning());
    drain();
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(thread->getHttpsUrl(), "https://127.0.0.1:" + std::to_string(settings.portHTTPS));
    EXPECT_EQ(thread->getHttpUrl(), "http://127.0.0.1:" + std::to_string(settings.portHTTP));
}

TEST_F(ThreadTest, PlainPortRedirectsBeforeAnyRequestAndCloses)
{
    // Without a request, and as a browser does, with one sent at once: the request is never
    // read, yet the reply arrives whole before the close.
    for (const std::string request : {"", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        TestSupport::RawClient client(settings.portHTTP);
        if (!request.empty()) {
            client.send(request);
        }
        bool closed = false;
        const auto got = client.readToClose(&closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://127.0.0.1:" +
                           std::to_string(settings.portHTTPS) + "\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST_F(ThreadTest, VersionRequestReachesTheServiceAndItsReplyTheClient)
{
    auto curl = std::async(std::launch::async, [&] { return runCommand("curl -sk -i " + https("/api/version")); });
    ASSERT_TRUE(waitFor([&] { return !items.empty(); }));
    ASSERT_EQ(items[0]->getEndpointOperationID(), 23);
    EXPECT_TRUE(items[0]->endpointParameters.empty());
    const std::string body = R"({"major":1,"minor":2,"patch":3})";
    thread->sendHTTP(std::make_unique<std::string>(body), 200, std::move(items[0]));
    const auto r = curl.get();
    EXPECT_EQ(r.output, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The static application over real HTTPS: files from the web root with their types, and no path a
// client can write, taken as it is sent, reaches a file outside the root.
TEST_F(ThreadTest, StaticFilesAreServedAndNothingOutsideTheWebRootIs)
{
    std::filesystem::create_directories(dir->file("WebApp/js"));
    writeScript("WebApp/index.html", "<p>app</p>");
    writeScript("WebApp/js/app.js", "let x = 1;");
    writeScript("secret.txt", "SECRET");
    std::error_code ignored;
    std::filesystem::create_symlink("../secret.txt", dir->file("WebApp/out.txt"), ignored);

    const auto get = [&](const std::string& path) {
        return runCommand("curl -sk -i --path-as-is --max-time 60 '" + https(path) + "'").output;
    };
    const std::string index = get("/");
    EXPECT_EQ(index.rfind("HTTP/1.1 200", 0), 0u) << index;
    EXPECT_NE(index.find("text/html"), std::string::npos) << index;
    EXPECT_NE(index.find("<p>app</p>"), std::string::npos) << index;
    const std::string script = get("/js/app.js");
    EXPECT_NE(script.find("javascript"), std::string::npos) << script;
    EXPECT_NE(script.find("let x = 1;"), std::string::npos) << script;
    EXPECT_EQ(get("/missing.html").rfind("HTTP/1.1 404", 0), 0u);

    for (const char* path : {"/../secret.txt", "/js/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                             "/js%2f..%2f..%2fsecret.txt", "/..%5csecret.txt", "/out.txt", "//secret.txt"}) {
        const std::string reply = get(path);
        EXPECT_EQ(reply.find("SECRET"), std::string::npos) << path << "\n" << reply;
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), std::string::npos) << path << "\n" << reply;
    }
    drain();
    EXPECT_TRUE(items.empty());  // static files never reach the service thread
}

// A file three times the memory it may cost goes out whole and byte-exact, and while its client
// holds the download half-way (so the file is neither sent at once nor finished), another
// connection's API requests are answered. The growth of resident memory is measured, since
// sanitizers reserve far more address space than any limit on it would allow.
TEST_F(ThreadTest, LargeFileStreamsWhileOtherConnectionsAreAnswered)
{
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kLimit = 32 * kMiB;
    constexpr std::size_t kFileSize = 3 * kLimit + 12345;
    std::filesystem::create_directories(dir->file("WebApp"));
    {
        std::ofstream out(dir->file("WebApp/large.bin"), std::ios::binary);
        std::string block(kMiB, '\0');
        for (std::size_t written = 0; written < kFileSize; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>((written + i) * 2654435761u >> 13);
            }
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileSize - written)));
        }
    }
    writeScript("download.py", fileRequestScript("/large.bin") + R"(
import hashlib
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
head, body = data.split(b"\r\n\r\n", 1)
length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
digest = hashlib.sha256(body); got = len(body)
def read(until):
    global got
    while got < until:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        digest.update(chunk); got += len(chunk)
read(4 << 20)
open(os.path.join(folder, "started"), "w").close()
while not os.path.exists(os.path.join(folder, "go")):
    time.sleep(0.01)
read(length)
source = hashlib.sha256()
with open(os.path.join(folder, "WebApp/large.bin"), "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        source.update(block)
print(head.split(b"\r\n")[0].decode(), length, got, "same" if digest.digest() == source.digest() else "differs")
)");
    std::filesystem::remove(dir->file("started"));
    std::filesystem::remove(dir->file("go"));
    const auto residentKiB = [](const std::string& key) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(key + ":", 0) == 0) {
                return std::stol(line.substr(key.size() + 1));
            }
        }
        return 0L;
    };
    // Peak resident memory starts again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = residentKiB("VmRSS");

    auto download = std::async(std::launch::async, [&] {
        return runCommand("/usr/bin/python3 " + dir->file("download.py") + " " + std::to_string(settings.portHTTPS) +
                          " " + dir->path().string());
    });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir->file("started")); }, std::chrono::seconds(120)));
    constexpr int kRequests = 5;
    std::string urls;
    for (int i = 0; i < kRequests; ++i) {
        urls += " " + https("/api/version");
    }
    auto api = std::async(std::launch::async, [&] { return runCommand("curl -sk" + urls); });
    for (int answered = 0; answered < kRequests; ++answered) {
        ASSERT_TRUE(waitFor([&] { return !items.empty(); }));
        thread->sendHTTP(std::make_unique<std::string>("v"), 200, std::move(items.front()));
        items.erase(items.begin());
    }
    EXPECT_EQ(api.get().output, std::string(kRequests, 'v'));
    writeScript("go", "");
    EXPECT_EQ(download.get().output,
              "HTTP/1.1 200 OK " + std::to_string(kFileSize) + " " + std::to_string(kFileSize) + " same\n");
    const long growth = (residentKiB("VmHWM") - before) * 1024;
    EXPECT_LT(growth, static_cast<long>(kLimit)) << "resident growth " << growth / 1024 << " KiB";
}

// A client that stopped reading halfway through a download holds its connection's output back
// for as long as it likes: stopping the thread must end that connection, not wait for it.
TEST_F(ThreadTest, StopEndsADownloadWhoseClientStoppedReading)
{
    constexpr std::size_t kFileSize = 64 * 1024 * 1024;
    std::filesystem::create_directories(dir->file("WebApp"));
    {
        std::ofstream out(dir->file("WebApp/stalled.bin"), std::ios::binary);
        const std::string block(1024 * 1024, 's');
        for (std::size_t written = 0; written < kFileSize; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    writeScript("stall.py", fileRequestScript("/stalled.bin") + R"(
got = 0
while got < (1 << 20):
    got += len(s.recv(65536))
open(os.path.join(folder, "stalled"), "w").close()
while not os.path.exists(os.path.join(folder, "stopped")):
    time.sleep(0.01)
try:
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
except (OSError, ssl.SSLError):
    pass
print("ended" if got < int(sys.argv[3]) else "whole")
)");
    auto client = std::async(std::launch::async, [&] {
        return runCommand(python("stall.py") + " " + dir->path().string() + " " + std::to_string(kFileSize));
    });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir->file("stalled")); }, std::chrono::seconds(120)));
    auto stopping = std::async(std::launch::async, [&] { thread->stop(); });
    // A stop takes a poll period; one that waits on the client goes on for as long as it stalls.
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the stop waits for a client that does not read";
    writeScript("stopped", "");
    stopping.get();
    EXPECT_FALSE(thread->isRunning());
    EXPECT_EQ(client.get().output, "ended\n");
}

// Messages for connections 4, 7, 4, with 7 gone by the time they are delivered: the second is
// dropped, the first and third reach 4 in order, and the thread runs on.
TEST_F(ThreadTest, WakeUpDeliversInOrderAndDropsAMessageForAConnectionGone)
{
    writeScript("order.py", R"(
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def connect():
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n")
    return s
a = connect(); time.sleep(0.2)
b = connect(); time.sleep(0.2); b.close()
a.settimeout(20)
got = b""
while got.count(b"HTTP/1.1") < 2 or not got.endswith(b"third"):
    chunk = a.recv(4096)
    if not chunk: break
    got += chunk
sys.stdout.write(got.decode())
)");
    auto client = std::async(std::launch::async, [&] { return runCommand(python("order.py")); });
    ASSERT_TRUE(waitFor([&] { return items.size() == 2; }));
    // a was accepted before b was connected, so it has the lower identifier; on a loaded machine
    // the server may read both requests in one pass, in either order.
    if (items[0]->connectionID > items[1]->connectionID) {
        std::swap(items[0], items[1]);
    }
    const auto a = items[0]->connectionID;
    const auto b = items[1]->connectionID;
    ASSERT_NE(a, b);
    // Let the close of b reach the server before its message does.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    thread->sendHTTP(std::make_unique<std::string>("first"), 200, std::move(items[0]));
    thread->sendHTTP(std::make_unique<std::string>("second"), 200, std::move(items[1]));
    thread->sendHTTP(std::make_unique<std::string>("third"), 201, std::make_unique<RI::GetVersion>(a));
    const auto r = client.get();
    EXPECT_EQ(r.output,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
              "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nthird");
    EXPECT_TRUE(thread->isRunning());
    drain();
    EXPECT_EQ(countTasks(TaskVerb::restart), 0);
}

// A wake-up without its message (35) or for another connection (36) ends the body; the server
// hears of the open sessions' closes first, then is asked for a restart; the thread starts again.
TEST_F(ThreadTest, BrokenWakeUpEndsTheBodyWithRestart)
{
    writeScript("session.py", R"(
import ssl, sys, websocket
ws = websocket.create_connection("wss://127.0.0.1:%s/api/configSession" % sys.argv[1], sslopt={"cert_reqs": ssl.CERT_NONE})
try:
    while True: ws.recv()
except Exception:
    print("closed")
)");
    struct Case {
        const char* name;
        bool otherConnection;  // the message read with the wake-up is for another connection
    };
    for (const Case& k : {Case{"empty queue", false}, Case{"other connection", true}}) {
        SCOPED_TRACE(k.name);
        tasks.clear();
        items.clear();
        auto client = std::async(std::launch::async, [&] { return runCommand(python("session.py")); });
        ASSERT_TRUE(waitFor([&] { return items.size() == 1; }));
        const auto session = items[0]->connectionID;
        const Common::ConnectionId foreign = ~session;
        const std::string foreignBytes(reinterpret_cast<const char*>(&foreign), sizeof foreign);
        if (k.otherConnection) {
            // Half an identifier ahead of a real wake-up: the reader pairs the session's message
            // with an identifier made of both.
            writeToLocalSockets(foreignBytes.substr(0, sizeof foreign / 2));
            thread->sendWebsocket(std::make_unique<std::string>("text"), session);
        } else {
            writeToLocalSockets(foreignBytes);
        }
        ASSERT_TRUE(waitFor([&] { return countTasks(TaskVerb::restart) == 1; }));
        EXPECT_EQ(client.get().output, "closed\n");
        ASSERT_GE(tasks.size(), 3u);
        EXPECT_EQ(tasks[tasks.size() - 2].verb, TaskVerb::closeConfigSession);
        EXPECT_EQ(tasks[tasks.size() - 2].connection, session);
        EXPECT_EQ(tasks.back().verb, TaskVerb::restart);
        thread->waitUntilFinished();
        EXPECT_FALSE(thread->isRunning());
        // Sent while no body runs: nothing to reach, and nothing left behind for the next run.
        thread->sendWebsocket(std::make_unique<std::string>("late"), session);
        startAndWait();
    }
    // The restarted thread serves again.
    auto curl = std::async(std::launch::async, [&] { return runCommand("curl -sk " + https("/api/version")); });
    items.clear();
    ASSERT_TRUE(waitFor([&] { return items.size() == 1; }));
    thread->sendHTTP(std::make_unique<std::string>("again"), 200, std::move(items[0]));
    EXPECT_EQ(curl.get().output, "again");
}

// Of two WebSockets, the one that answers pings keeps its session; the one that never reads is
// closed about a second after the ping and the server hears of it; one closed by the system
// produces no task.
TEST_F(ThreadTest, PingsKeepAnsweringSessionsAndCloseSilentOnes)
{
    // For each session route one client that answers pings and one that never reads; one more
    // configuration session is closed by the system.
    writeScript("pings.py", R"(
import select, ssl, sys, websocket
base = "wss://127.0.0.1:%s/api/" % sys.argv[1]
routes = ["configSession", "devices/3/registerListSession", "devices/4/tagListSession"]
opt = {"cert_reqs": ssl.CERT_NONE}
answering = [websocket.create_connection(base + r, sslopt=opt) for r in routes]
silent = [websocket.create_connection(base + r, sslopt=opt) for r in routes]  # never answer a ping
c = websocket.create_connection(base + routes[0], sslopt=opt)
print("open", flush=True)
live = answering + [c]
for ws in live: ws.settimeout(0.1)
while not select.select([sys.stdin], [], [], 0.02)[0]:
    for ws in list(live):
        try:
            ws.recv()  # answers the pings it finds
        except websocket.WebSocketTimeoutException:
            pass
        except Exception:
            live.remove(ws)
            print("c closed" if ws is c else "an answering session closed", flush=True)
for ws in answering:
    ws.send("still here")
    ws.close()
)");
    const std::string out = dir->file("pings.out");
    FILE* script = ::popen((python("pings.py") + " > " + out + " 2>&1").c_str(), "w");
    ASSERT_NE(script, nullptr);
    ASSERT_TRUE(waitFor([&] { return items.size() == 7; }));
    const int kinds[] = {2, 10, 16, 2, 10, 16, 2};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]->getEndpointOperationID(), kinds[i]) << i;
    }
    const auto closeVerb = [](std::size_t i) {
        return i % 3 == 0 ? TaskVerb::closeConfigSession : TaskVerb::closeListSession;
    };
    const auto closes = [&](std::size_t i) { return countTasks(closeVerb(i), items[i]->connectionID); };
    // The first ping comes 5 s after the start, its time-out a second later.
    ASSERT_TRUE(waitFor([&] { return closes(3) == 1 && closes(4) == 1 && closes(5) == 1; }));
    EXPECT_EQ(countTasks(TaskVerb::closeConfigSession) + countTasks(TaskVerb::closeListSession), 3);
    const auto c = items[6]->connectionID;
    thread->closeWebsocket(c);
    std::string output;
    const auto readOutput = [&] {
        std::ifstream in(out);
        output.assign(std::istreambuf_iterator<char>(in), {});
        return output;
    };
    ASSERT_TRUE(TestSupport::pollUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                                       [&] { return readOutput().find("c closed") != std::string::npos; }));
    std::fputs("done\n", script);
    std::fflush(script);
    EXPECT_EQ(::pclose(script), 0);
    ASSERT_TRUE(waitFor([&] { return closes(0) == 1 && closes(1) == 1 && closes(2) == 1; }));
    EXPECT_EQ(readOutput(), "open\nc closed\n");  // the answering sessions outlived the silent ones
    drain();
    EXPECT_EQ(countTasks(TaskVerb::closeConfigSession, c), 0);
    EXPECT_EQ(countTasks(TaskVerb::closeConfigSession) + countTasks(TaskVerb::closeListSession), 6);
}

// Texts for a session arrive as single TEXT frames in the order sent, the empty one included; a
// text for a connection that has gone is dropped; the system's close ends the session quietly.
TEST_F(ThreadTest, WebsocketTextsArriveInOrderAndTheSystemsCloseIsQuiet)
{
    writeScript("texts.py", R"(
import ssl, sys, websocket
ws = websocket.create_connection("wss://127.0.0.1:%s/api/configSession" % sys.argv[1], sslopt={"cert_reqs": ssl.CERT_NONE})
ws.settimeout(20)
try:
    while True:
        op, data = ws.recv_data()
        print(op, repr(data.decode()))
except Exception:
    print("closed")
)");
    auto client = std::async(std::launch::async, [&] { return runCommand(python("texts.py")); });
    ASSERT_TRUE(waitFor([&] { return items.size() == 1; }));
    const auto session = items[0]->connectionID;
    thread->sendWebsocket(std::make_unique<std::string>("one"), session);
    thread->sendWebsocket(std::make_unique<std::string>("gone"), session + 1000);
    thread->sendWebsocket(std::make_unique<std::string>(""), session);
    thread->sendWebsocket(std::make_unique<std::string>(std::string(70000, 'x')), session);
    thread->closeWebsocket(session);
    const auto r = client.get();
    EXPECT_EQ(r.output, "1 'one'\n1 ''\n1 '" + std::string(70000, 'x') + "'\nclosed\n");
    drain();
    EXPECT_EQ(countTasks(TaskVerb::closeConfigSession), 0);
    EXPECT_TRUE(thread->isRunning());
}

// A project replacement first closes the list sessions: their closes precede the request.
TEST_F(ThreadTest, ListSessionClosesPrecedeTheProjectReplacement)
{
    writeScript("list.py", R"(
import ssl, sys, websocket
ws = websocket.create_connection("wss://127.0.0.1:%s/api/devices/3/tagListSession" % sys.argv[1], sslopt={"cert_reqs": ssl.CERT_NONE})
print("open", flush=True)
try:
    while True: ws.recv()
except Exception:
    print("closed")
)");
    auto session = std::async(std::launch::async, [&] { return runCommand(python("list.py")); });
    ASSERT_TRUE(waitFor([&] { return items.size() == 1; }));
    ASSERT_EQ(items[0]->getEndpointOperationID(), 16);
    const auto list = items[0]->connectionID;
    auto curl = std::async(std::launch::async, [&] {
        return runCommand("curl -sk -X PUT --data-binary '' " + https("/api/quorvaneServerConfigProject"));
    });
    ASSERT_TRUE(waitFor([&] { return items.size() == 2; }));
    ASSERT_EQ(items[1]->getEndpointOperationID(), 19);
    EXPECT_EQ(session.get().output, "open\nclosed\n");
    // processReceivedItem (the session), closeListSession, processReceivedItem (the project).
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].verb, TaskVerb::closeListSession);
    EXPECT_EQ(tasks[1].connection, list);
    EXPECT_EQ(tasks[2].verb, TaskVerb::processReceivedItem);
    thread->sendHTTP(std::make_unique<std::string>(R"({"code":0,"message":"OK"})"), 200, std::move(items[1]));
    EXPECT_EQ(curl.get().output, R"({"code":0,"message":"OK"})");
}

}  // namespace
