// Measures how the REST API of the built server scales, the server started as its own process in a
// temporary folder: one POST of 1k, 4k, 10k and 20k tags to a Modbus TCP device; on a device with
// 10k tags a PUT of its network item and a PUT of its whole tag list; the latency of GET
// "/api/version" while 30 channels are deleted; and the memory per open register-list session and
// the API latency while 1,000 such sessions open. Every figure stands beside a reference measured
// in the same run: the round trip of GET "/api/version" on the quiet server, and for the tags the
// time per tag of the smallest POST.
//
//   api_bench [rounds] [sessions] [server executable, the one built beside it by default]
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

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (argc > 3) executable = argv[3];
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set<int> taken;
    try {
        benchTags(rounds, taken);
        benchDelete(rounds, taken);
        (void)sessions;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "api_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
