// Measures the built server with many channels, every frame going to the communications log as in
// the product:
// - N Modbus TCP devices with one lock-step master each, FC 3 of 10 registers, for N = 1, 10, 32
//   and 100 (up to the largest count asked for), interleaved round by round with libmodbus serving
//   as many ports from one process with a thread per port: total requests per second and CPU per
//   request of the whole server against all serving threads of the reference;
// - the frames the log stored against the frames sent (two per request) over those rounds;
// - 8 FC 16 masters on one device with a live register-list WebSocket session open against the same
//   load with none, interleaved: every write must reach the session, numbered without a gap; how
//   long after its master's reply a write reaches the session.
// Each figure is the median over the rounds with its spread (min-max); ratios are medians of the
// per-round ratios.
//
//   scale_bench [seconds per measurement] [rounds] [channel counts, such as 1,10,32,100; 0: none]
//               [0: no session part]
#include <sqlite3.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchServer.h"

using namespace bench;
namespace websocket = boost::beast::websocket;

namespace {

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string shown(const Spread& s, const char* format) {
    char text[160];
    const std::string f = std::string(format) + " [" + format + " - " + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), s.median, s.low, s.high);
    return text;
}

// The per-round figures of a measurement against its reference, for their medians and spreads.
struct Comparison {
    std::vector<double> referenceRates, rates, rateRatios, referenceCpu, cpu, cpuRatios;

    void add(const LoadResult& reference, const LoadResult& measured) {
        referenceRates.push_back(reference.requestsPerSecond);
        rates.push_back(measured.requestsPerSecond);
        referenceCpu.push_back(reference.serverCpuMicrosecondsPerRequest);
        cpu.push_back(measured.serverCpuMicrosecondsPerRequest);
        if (reference.requestsPerSecond > 0) rateRatios.push_back(measured.requestsPerSecond / reference.requestsPerSecond);
        if (reference.serverCpuMicrosecondsPerRequest > 0)
            cpuRatios.push_back(measured.serverCpuMicrosecondsPerRequest / reference.serverCpuMicrosecondsPerRequest);
    }

    void print(const char* heading, const char* referenceName, const char* measuredName) const {
        std::printf("%s: %s %s req/s, %s %s req/s, ratio %s\n", heading, referenceName,
                    shown(spreadOf(referenceRates), "%.0f").c_str(), measuredName, shown(spreadOf(rates), "%.0f").c_str(),
                    shown(spreadOf(rateRatios), "%.2f").c_str());
        std::printf("    CPU per request: %s %s us, %s %s us, ratio %s\n", referenceName,
                    shown(spreadOf(referenceCpu), "%.2f").c_str(), measuredName, shown(spreadOf(cpu), "%.2f").c_str(),
                    shown(spreadOf(cpuRatios), "%.2f").c_str());
    }
};

// Devices on free ports, created with one POST; each then answers FC 3.
std::vector<std::uint16_t> createDevices(ServerProcess& server, int count, std::set<int>& taken) {
    const auto ports = freePorts(static_cast<std::size_t>(count), taken);
    std::string body = R"({"networkItemList":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ",";
        body += tcpDevice("Device " + std::to_string(i), ports[i]);
    }
    body += "]}";
    std::string reply;
    if (server.api().request(http::verb::post, "/api/network", body, &reply) != 200 ||
        reply.find(R"("code":0)") == std::string::npos)
        fail("POST of the devices failed: " + reply);
    std::vector<std::uint16_t> result;
    for (const int port : ports) {
        if (!answers(port, std::chrono::seconds(30))) fail("device on port " + std::to_string(port) + " does not answer");
        result.push_back(static_cast<std::uint16_t>(port));
    }
    return result;
}

int deviceId(ServerProcess& server, const std::string& name) {
    std::string reply;
    if (server.api().request(http::verb::get, "/api/network", "", &reply) != 200) fail("GET /api/network failed");
    const boost::json::value network = boost::json::parse(reply);
    for (const auto& node : network.at("list").as_array())
        if (node.at("name").as_string() == name) return node.at("id").to_number<int>();
    fail("no device named " + name);
}

// Rows the log has stored in its file so far: the newest rowid, which counts on while the ring lets
// its oldest rows go.
std::int64_t storedFrames(const fs::path& folder) {
    sqlite3* db = nullptr;
    const std::string file = (folder / "Logs/CommunicationsLog.db").string();
    std::int64_t rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT coalesce(max(rowid), 0) FROM log;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// Waits until the log holds `expected` more rows than `before`, or stops growing; returns the rows
// added.
std::int64_t framesStoredSince(const fs::path& folder, std::int64_t before, std::int64_t expected) {
    std::int64_t last = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a record is committed within a second
    for (;;) {
        const std::int64_t now = storedFrames(folder) - before;
        if (now >= expected || Clock::now() > deadline || now == last) return now;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
}

LoadResult measureServer(ServerProcess& server, const std::vector<std::uint16_t>& ports, int mastersPerPort,
                         double seconds, LoadOperation operation,
                         std::vector<std::vector<std::int64_t>>* replyTimes = nullptr) {
    const double cpu = server.cpuSeconds();
    LoadResult result = runLoad(ports, mastersPerPort, seconds, operation, replyTimes);
    if (result.requests > 0)
        result.serverCpuMicrosecondsPerRequest = (server.cpuSeconds() - cpu) * 1e6 / static_cast<double>(result.requests);
    return result;
}

// A live register-list session over WSS, read on a thread of its own: counts the register writes it
// is told of and the breaks in its message numbering, and notes when each master's writes arrived.
class LiveSession {
public:
    LiveSession(int httpsPort, int device, int masters)
        : tls_(boost::asio::ssl::context::tls_client), ws_(io_, tls_), arrivals_(static_cast<std::size_t>(masters)) {
        for (auto& times : arrivals_) times.reserve(1 << 20);
        tls_.set_verify_mode(boost::asio::ssl::verify_none);
        auto& tcp = boost::beast::get_lowest_layer(ws_);
        tcp.expires_after(std::chrono::seconds(30));
        tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(httpsPort)));
        ws_.next_layer().handshake(boost::asio::ssl::stream_base::client);
        tcp.expires_never();
        ws_.read_message_max(64 << 20);
        ws_.handshake("127.0.0.1", "/api/devices/" + std::to_string(device) + "/registerListSession");
        read();
        thread_ = std::thread([this] { io_.run(); });
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;
    ~LiveSession() {
        boost::asio::post(ws_.get_executor(), [this] {
            closing_ = true;
            ws_.async_close(websocket::close_code::normal, [](boost::beast::error_code) {});
        });
        if (!waitFor([this] { return ended_.load(); }, std::chrono::seconds(10))) io_.stop();
        thread_.join();
    }

    // Waits up to `patience` for `condition`.
    template <class Condition>
    static bool waitFor(Condition condition, std::chrono::seconds patience) {
        const auto deadline = Clock::now() + patience;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::atomic<long> messages{0};
    std::atomic<long> writes{0};  // holding-register updates with values
    std::atomic<long> gaps{0};    // messages whose number does not follow the one before

    // How long after its master had the reply each write reached the session (us), for the
    // writes of masters that the session heard of as often as they were answered. To be called
    // once every write has arrived.
    std::vector<double> lagsAfter(const std::vector<std::vector<std::int64_t>>& replies) const {
        std::vector<double> lags;
        for (std::size_t master = 0; master < replies.size() && master < arrivals_.size(); ++master) {
            if (arrivals_[master].size() != replies[master].size()) continue;
            for (std::size_t k = 0; k < replies[master].size(); ++k)
                lags.push_back(static_cast<double>(arrivals_[master][k] - replies[master][k]) / 1000.0);
        }
        return lags;
    }

private:
    void read() {
        ws_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t) {
            if (error) {
                if (!closing_) std::fprintf(stderr, "bench: the session ended: %s\n", error.message().c_str());
                ended_ = true;
                return;
            }
            const std::int64_t arrived =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            const auto text = boost::beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            const auto body = boost::json::parse(text).as_object();
            const std::int64_t number = body.at("messageSequence").as_int64();
            if (number != expected_) ++gaps;
            expected_ = number < 32766 ? number + 1 : 0;
            const auto* list = body.if_contains("registerList");
            if (list && body.at("verb").as_string() == "put" && list->at("registerType").to_number<int>() == 3 &&
                !list->at("values").as_array().empty()) {
                // Master i writes at address 10 i (the device may count addresses from 1).
                const auto master = (list->at("startingAddress").to_number<std::uint64_t>() % 100000) / 10;
                if (master < arrivals_.size()) arrivals_[master].push_back(arrived);
                ++writes;
            }
            ++messages;
            read();
        });
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t expected_ = 0;
    std::vector<std::vector<std::int64_t>> arrivals_;  // per master, steady-clock ns
    bool closing_ = false;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

void channelsAtScale(const std::vector<int>& counts, double seconds, int rounds, std::set<int>& taken) {
    if (counts.empty()) return;
    std::printf("FC 3 of 10 registers, one lock-step master per device; reference: libmodbus, one process, a thread "
                "per port\n");
    for (const int count : counts) {
        ServerProcess server(QV_SERVER_EXECUTABLE, taken);
        const auto ports = createDevices(server, count, taken);
        Comparison comparison;
        long requests = 0, errors = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::int64_t before = storedFrames(server.folder());
        for (int round = 0; round < rounds; ++round) {
            // Interleaved, so that a burst of other load on the machine hits both alike.
            const LoadResult r = measureReference(count, 1, seconds, LoadOperation::readRegisters);
            const LoadResult s = measureServer(server, ports, 1, seconds, LoadOperation::readRegisters);
            requests += s.requests;
            errors += s.errors + r.errors;
            comparison.add(r, s);
        }
        const std::int64_t sent = 2 * static_cast<std::int64_t>(requests);
        const std::int64_t stored = framesStoredSince(server.folder(), before, sent);
        const std::string heading = std::to_string(count) + " channels";
        comparison.print(heading.c_str(), "reference", "server");
        std::printf("    log: %lld of %lld frames sent stored (%.4f), %ld failed requests\n\n",
                    static_cast<long long>(stored), static_cast<long long>(sent),
                    sent > 0 ? static_cast<double>(stored) / static_cast<double>(sent) : 0.0, errors);
    }
}

void writesWithALiveSession(double seconds, int rounds, std::set<int>& taken) {
    constexpr int masters = 8;
    ServerProcess server(QV_SERVER_EXECUTABLE, taken);
    const auto ports = createDevices(server, 1, taken);
    const int device = deviceId(server, "Device 0");
    Comparison comparison;
    long missing = 0, gaps = 0, writes = 0;
    std::vector<double> lagMedians, lagTails;
    for (int round = 0; round < rounds; ++round) {
        // Both keep their reply times, so that both masters do the same work.
        std::vector<std::vector<std::int64_t>> replies;
        const LoadResult plain = measureServer(server, ports, masters, seconds, LoadOperation::writeRegisters, &replies);
        LoadResult watched;
        {
            LiveSession session(server.httpsPort(), device, masters);
            // The session opens with one snapshot of each register type.
            if (!LiveSession::waitFor([&] { return session.messages.load() >= 4; }, std::chrono::seconds(30)))
                fail("the session sent no snapshot");
            watched = measureServer(server, ports, masters, seconds, LoadOperation::writeRegisters, &replies);
            LiveSession::waitFor([&] { return session.writes.load() >= watched.requests; }, std::chrono::seconds(30));
            std::vector<double> lags = session.lagsAfter(replies);
            if (!lags.empty()) {
                std::sort(lags.begin(), lags.end());
                lagMedians.push_back(lags[lags.size() / 2]);
                lagTails.push_back(lags[std::min(lags.size() - 1, lags.size() * 99 / 100)]);
            }
            missing += watched.requests - session.writes.load();
            gaps += session.gaps.load();
            writes += watched.requests;
        }
        comparison.add(plain, watched);
    }
    std::printf("FC 16 of 10 registers, %d masters on one device\n", masters);
    comparison.print("live register-list session against none", "no session", "session");
    std::printf("    session: %ld writes, %ld missing, %ld breaks in messageSequence\n", writes, missing, gaps);
    std::printf("    a write reaches the session after its master's reply: p50 %s us, p99 %s us\n",
                shown(spreadOf(lagMedians), "%.0f").c_str(), shown(spreadOf(lagTails), "%.0f").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<int> counts;
    std::istringstream list(argc > 3 ? argv[3] : "1,10,32,100");
    for (std::string count; std::getline(list, count, ',');)
        if (std::atoi(count.c_str()) > 0) counts.push_back(std::atoi(count.c_str()));
    const bool session = argc > 4 ? std::atoi(argv[4]) != 0 : true;
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set<int> taken;
    channelsAtScale(counts, seconds, rounds, taken);
    if (session) writesWithALiveSession(seconds, rounds, taken);
    return 0;
}
