// Arbitrary bytes as one HTTP request through the router: whatever the method, path, headers and
// body, the router either answers with one complete reply, upgrades the connection, asks for the
// project replacement, or queues exactly one request object per server task.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tests/web/FakeConnection.h"
#include "web/Router.h"

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

fs::path gBase;
// What lies beside the web root; no reply may ever carry it.
const std::string kSecret = "content of a file outside the web root";

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void removeBase() { fs::remove_all(gBase); }

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The bytes sent hold complete replies only, each with a status line and a Content-Length that
// covers exactly its body, and none of them serves the file outside the root.
void checkReplies(std::string sent)
{
    while (!sent.empty()) {
        check(sent.rfind("HTTP/1.1 ", 0) == 0);
        if (sent.rfind("HTTP/1.1 101 ", 0) == 0) {
            check(sent.find("\r\n\r\n") != std::string::npos);
            return;
        }
        const auto reply = qvtest::takeReply(sent);
        check(reply.has_value());
        check(reply->body != kSecret);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gBase = fs::temp_directory_path() / ("qv_fuzz_http_" + std::to_string(::getpid()));
    fs::remove_all(gBase);
    fs::create_directories(gBase / "www" / "sub");
    write(gBase / "secret.txt", kSecret);
    write(gBase / "www" / "index.html", "<p>home</p>");
    write(gBase / "www" / "app.js", "1;");
    write(gBase / "www" / "sub" / "index.html", "<p>sub</p>");
    fs::create_symlink(gBase / "secret.txt", gBase / "www" / "out");
    std::atexit(removeBase);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Mongoose::WebServer::Router::ServerQueue serverQueue;
    static Mongoose::WebServer::Router::WebThreadQueue webThreadQueue;
    static Mongoose::WebServer::Router router((gBase / "www").string(), &serverQueue, &webThreadQueue);

    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (!parser.is_done())
            return 0;
    }
    const auto& req = parser.get();

    Mongoose::HttpMessage hm;
    hm.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const std::size_t q = target.find('?');
    hm.uri = std::string(target.substr(0, q));
    if (q != std::string_view::npos)
        hm.query = std::string(target.substr(q + 1));
    for (const auto& field : req)
        hm.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    hm.body = req.body();

    qvtest::FakeConnection c(7);
    router.dispatch(c, hm);
    const bool answered = !c.sent.empty();
    checkReplies(c.sent);

    // The second stage of a project replacement, as the web-server thread would run it.
    bool replacing = false;
    while (auto task = webThreadQueue.tryPop()) {
        check(!replacing && !answered);
        replacing = true;
        check(task->verb == Mongoose::WebServer::ThreadTaskVerb::closeListSessions);
        check(task->parameters.at(0).getUnsignedLong() == c.id());
        router.submitProjectPut(c, task->parameters.at(1).getString());
        checkReplies(c.sent);
    }

    std::size_t tasks = 0;
    while (serverQueue.tryPop())
        ++tasks;
    std::size_t items = 0;
    while (auto item = router.popReceivedItem()) {
        check(item->connectionID == c.id());
        ++items;
    }
    check(tasks == items && items <= 1);
    // Every request ends in an answer, a replacement or one request object; a session request that
    // was upgraded ends in both an answer and an object.
    check(answered || replacing || items == 1);
    check(!(answered && items == 1) || c.isWebsocket());
    return 0;
}
