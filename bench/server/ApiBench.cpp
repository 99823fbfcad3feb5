// Measures how the REST API of the built server scales, the server started as its own process in a
// temporary folder: one POST of 1k, 4k, 10k and 20k tags to a Modbus TCP device; on a device with
// 10k tags a PUT of its network item and a PUT of its whole tag list; the latency of GET
// "/api/version" while 30 channels are deleted; and the memory per open register-list session and
// the API latency while 1,000 such sessions open and read nothing. Every figure stands beside a reference measured
// in the same run: the round trip of GET "/api/version" on the quiet server, and for the tags the
// time per tag of the smallest POST.
//
//   api_bench [rounds, 0 for the sessions alone] [sessions] [server executable, the one built beside it by
//   default]
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchServer.h"

using namespace bench;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;

namespace {

const char* executable = QV_SERVER_EXECUTABLE;

// A failed step ends the run through the destructors, so that no server process is left behind.
[[noreturn]] void abandon(const std::string& what) { throw std::runtime_error(what); }

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    return {values[values.size() / 2], values.front(), values.back()};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds of one request that must answer code 0 (or carry data).
double timed(Api& api, http::verb method, const std::string& target, const std::string& body) {
    std::string reply;
    const auto start = Clock::now();
    const int status = api.request(method, target, body, &reply);
    const double seconds = secondsSince(start);
    const bool refused = reply.find(R"("code":)") != std::string::npos && reply.find(R"("code":0)") == std::string::npos;
    if (status != 200 || refused)
        abandon(std::string(http::to_string(method)) + " " + target + " failed: " + std::to_string(status) + " " +
             reply.substr(0, 200));
    return seconds;
}

double versionRoundTrip(Api& api) { return timed(api, http::verb::get, "/api/version", ""); }

// The median round trip of GET "/api/version" over `count` requests on the quiet server.
double quietRoundTrip(Api& api, int count) {
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) trips.push_back(versionRoundTrip(api));
    return spreadOf(trips).median;
}

// The identifier of the network item of that name in GET "/api/network", or -1.
int itemId(Api& api, const std::string& name) {
    std::string reply;
    if (api.request(http::verb::get, "/api/network", "", &reply) != 200) abandon("GET /api/network failed");
    const json::value network = json::parse(reply);
    for (const json::value& node : network.at("list").as_array()) {
        if (node.at("name").as_string() == name) return static_cast<int>(node.at("id").as_int64());
    }
    return -1;
}

int createDevice(ServerProcess& server, const std::string& name, int port) {
    timed(server.api(), http::verb::post, "/api/network", R"({"networkItemList":[)" + tcpDevice(name, port) + "]}");
    const int id = itemId(server.api(), name);
    if (id < 0) abandon("the device " + name + " is not in the network");
    return id;
}

void deleteAndWait(ServerProcess& server, int id, const std::string& name) {
    timed(server.api(), http::verb::delete_, "/api/network/" + std::to_string(id), "");
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (itemId(server.api(), name) >= 0) {
        if (Clock::now() > deadline) abandon("the device " + name + " stays in the network");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One uint16 tag per holding register from register 1 on.
std::string tagPost(int count) {
    std::string body = R"({"tagConfigList":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += R"({"name":"Tag )" + std::to_string(i) + R"(","dataType":4,"startingAddress":)" +
                std::to_string(400001 + i) + R"(,"initialValue":{"type":4,"value":)" + std::to_string(i % 1000) + "}}";
    }
    return body + "]}";
}

// Every tag of the device renamed, as the body of a tag-list PUT.
std::string tagPut(Api& api, int id, int round) {
    std::string reply;
    if (api.request(http::verb::get, "/api/devices/" + std::to_string(id) + "/tagConfigList", "", &reply) != 200)
        abandon("GET of the tag list failed");
    json::array changed;
    const json::value configured = json::parse(reply);
    for (const json::value& tag : configured.at("tagConfigWithIDList").as_array()) {
        json::object element;
        element["id"] = tag.at("id");
        element["name"] = std::string(tag.at("name").as_string()) + " r" + std::to_string(round);
        element["dataType"] = tag.at("dataType");
        element["startingAddress"] = tag.at("startingAddress");
        element["initialValue"] = tag.at("initialValue");
        changed.push_back(std::move(element));
    }
    return json::serialize(json::object{{"tagConfigWithIDList", std::move(changed)}});
}

// Latencies of GET "/api/version", asked one after another until `stop` is set.
class LatencyProbe {
public:
    explicit LatencyProbe(Api& api) : thread_([this, &api] {
        while (!stop_) {
            const double trip = versionRoundTrip(api);
            std::lock_guard<std::mutex> lock(mutex_);
            trips_.push_back(trip);
        }
    }) {}
    LatencyProbe(const LatencyProbe&) = delete;
    LatencyProbe& operator=(const LatencyProbe&) = delete;
    ~LatencyProbe() { finish(); }

    std::vector<double> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return trips_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> trips_;
    std::thread thread_;
};

void printLatencies(const char* what, std::vector<double> trips, double reference) {
    const Spread s = spreadOf(trips);
    std::printf("%-44s GET /api/version %4zu asked: median %7.1f ms, max %7.1f ms (quiet reference %.1f ms, "
                "max %.0fx it)\n",
                what, trips.size(), s.median * 1e3, s.max * 1e3, reference * 1e3, reference > 0 ? s.max / reference : 0);
}

void benchTags(int rounds, std::set<int>& taken) {
    ServerProcess server(executable, taken);
    Api& api = server.api();
    const double reference = quietRoundTrip(api, 20);
    std::printf("quiet reference: GET /api/version %.1f ms\n", reference * 1e3);

    const std::vector<int> counts{1000, 4000, 10000, 20000};
    std::vector<std::vector<double>> posts(counts.size());
    std::vector<double> itemPuts, listPuts, bareItemPuts;
    int serial = 0;
    // Interleaved rounds, so that a burst of other load on the machine hits every size alike.
    for (int round = 0; round < rounds; ++round) {
        {
            // The same PUT on a device without tags: what the channel's restart costs by itself.
            const std::string name = "Bare " + std::to_string(++serial);
            const int port = freePorts(1, taken)[0];
            const int id = createDevice(server, name, port);
            bareItemPuts.push_back(
                timed(api, http::verb::put, "/api/network/" + std::to_string(id), tcpDevice(name + " renamed", port)));
            deleteAndWait(server, id, name + " renamed");
        }
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const std::string name = "Tags " + std::to_string(++serial);
            const int port = freePorts(1, taken)[0];
            const int id = createDevice(server, name, port);
            posts[c].push_back(timed(api, http::verb::post, "/api/devices/" + std::to_string(id) + "/tagConfigList",
                                     tagPost(counts[c])));
            if (counts[c] == 10000) {
                itemPuts.push_back(timed(api, http::verb::put, "/api/network/" + std::to_string(id),
                                         tcpDevice(name + " renamed", port)));
                listPuts.push_back(timed(api, http::verb::put, "/api/devices/" + std::to_string(id) + "/tagConfigList",
                                         tagPut(api, id, round)));
                deleteAndWait(server, id, name + " renamed");
            } else {
                deleteAndWait(server, id, name);
            }
        }
    }
    const double perTag1k = spreadOf(posts[0]).median / counts[0];
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const Spread s = spreadOf(posts[c]);
        std::printf("POST of %5d tags: median %7.3f s (min %.3f, max %.3f over %d rounds), %6.1f us per tag, "
                    "%.2fx the per-tag time of 1k\n",
                    counts[c], s.median, s.min, s.max, rounds, s.median * 1e6 / counts[c],
                    s.median / counts[c] / perTag1k);
    }
    const Spread item = spreadOf(itemPuts), list = spreadOf(listPuts), bare = spreadOf(bareItemPuts);
    std::printf("10k tags: PUT of the network item median %.3f s (min %.3f, max %.3f), %.2fx the same PUT without "
                "tags (median %.3f s, min %.3f, max %.3f)\n",
                item.median, item.min, item.max, bare.median > 0 ? item.median / bare.median : 0, bare.median, bare.min,
                bare.max);
    std::printf("10k tags: PUT of the tag list median %.3f s (min %.3f, max %.3f), %.0fx the quiet GET /api/version\n\n",
                list.median, list.min, list.max, list.median / reference);
}

void benchDelete(int rounds, std::set<int>& taken) {
    constexpr int kChannels = 30;
    std::vector<double> all;
    double reference = 0;
    for (int round = 0; round < rounds; ++round) {
        ServerProcess server(executable, taken);
        Api& api = server.api();
        const auto ports = freePorts(kChannels, taken);
        std::vector<int> ids;
        for (int i = 0; i < kChannels; ++i) ids.push_back(createDevice(server, "Channel " + std::to_string(i), ports[i]));
        for (int port : ports)
            if (!answers(port, std::chrono::seconds(30))) abandon("a channel does not answer");
        reference = quietRoundTrip(api, 20);
        const auto start = Clock::now();
        std::vector<double> trips;
        {
            LatencyProbe probe(api);
            for (int id : ids) timed(api, http::verb::delete_, "/api/network/" + std::to_string(id), "");
            std::string reply;
            while (api.request(http::verb::get, "/api/network", "", &reply) == 200 && reply != R"({"list":[]})") {
                if (secondsSince(start) > 300) abandon("the deleted channels stay in the network");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The probe goes on a little past the last channel, when its stop may still be under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            trips = probe.finish();
        }
        std::printf("round %d: %d channels deleted and gone from the network in %.2f s\n", round + 1, kChannels,
                    secondsSince(start));
        all.insert(all.end(), trips.begin(), trips.end());
    }
    printLatencies("30 channels deleted:", all, reference);
    std::printf("\n");
}

// A register-list session of the device as a browser opens it: TLS, then the WebSocket upgrade.
class ListSession {
public:
    ListSession(boost::asio::io_context& io, boost::asio::ssl::context& tls, int port, int device)
        : ws_(io, tls) {
        boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));
        boost::beast::get_lowest_layer(ws_).connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.next_layer().handshake(boost::asio::ssl::stream_base::client);
        ws_.handshake("127.0.0.1", "/api/devices/" + std::to_string(device) + "/registerListSession");
        boost::beast::get_lowest_layer(ws_).expires_never();
    }

    // The text of the next message.
    std::string next() {
        boost::beast::flat_buffer buffer;
        boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));
        ws_.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }

private:
    websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
};

// The resident memory of the server, once it has stopped growing for a second (at most 30 s).
double settledMiB(ServerProcess& server) {
    double last = server.memoryMiB("VmRSS:");
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = server.memoryMiB("VmRSS:");
        if (now <= last * 1.01) return now;
        last = now;
    }
    return last;
}

void benchSessions(int count, std::set<int>& taken) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ServerProcess server(executable, taken);
    Api& api = server.api();
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.set_verify_mode(boost::asio::ssl::verify_none);
    const int port = freePorts(1, taken)[0];
    const int id = createDevice(server, "Sessions", port);
    const int https = server.httpsPort();

    // The snapshot as one session receives it: one message per block of the device.
    std::string reply;
    if (api.request(http::verb::get, "/api/devices/" + std::to_string(id) + "/modbusBlockList", "", &reply) != 200)
        abandon("GET of the block list failed");
    const std::size_t blocks = json::parse(reply).at("modbusBlockList").as_array().size();
    std::size_t snapshotBytes = 0;
    {
        ListSession probe(io, tls, https, id);
        for (std::size_t i = 0; i < blocks; ++i) snapshotBytes += probe.next().size();
    }
    const double snapshotMiB = static_cast<double>(snapshotBytes) / (1024.0 * 1024.0);
    const double reference = quietRoundTrip(api, 20);
    const double before = settledMiB(server);

    // Sessions that open and then read nothing: the server holds what it has queued for them.
    std::vector<std::unique_ptr<ListSession>> open;
    std::vector<double> trips;
    const auto start = Clock::now();
    {
        LatencyProbe probe(api);
        for (int i = 0; i < count; ++i) open.push_back(std::make_unique<ListSession>(io, tls, https, id));
        trips = probe.finish();
    }
    const double opening = secondsSince(start);
    const double after = settledMiB(server);
    const double perSession = (after - before) / count;
    std::printf("%d register-list sessions opened in %.1f s; snapshot %.2f MiB of text in %zu messages\n", count,
                opening, snapshotMiB, blocks);
    std::printf("server RSS %.0f MiB before, %.0f MiB with the sessions open (peak %.0f MiB): %.2f MiB per session, "
                "%.2fx its snapshot\n",
                before, after, server.memoryMiB("VmHWM:"), perSession, perSession / snapshotMiB);
    printLatencies("while the sessions opened:", trips, reference);
    open.clear();
}

}  // namespace

int main(int argc, char** argv) {
    // Rounds 0 measures the sessions alone.
    const int rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 3;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (argc > 3) executable = argv[3];
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set<int> taken;
    try {
        if (rounds > 0) {
            benchTags(rounds, taken);
            benchDelete(rounds, taken);
        }
        if (sessions > 0) benchSessions(sessions, taken);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "api_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
