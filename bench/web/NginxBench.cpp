// The built server's HTTPS side by side with nginx, in one run. Both get the same certificate and
// answer GET "/api/version" with the same body (nginx-light with one process, master included, so
// that its CPU is one process's); the same wrk loads each at 1 and 16 keep-alive connections over
// TLS 1.2 and over TLS 1.3, in interleaved rounds: requests per second and the server's CPU per
// request. Then a file from each one's web root is downloaded while a keep-alive client times
// GET "/api/version" on its own connection: the server's peak resident growth during the download
// and the API's worst latency.
//
//   bench/web/web_nginx_bench [seconds per measurement] [rounds] [file MiB]
//
// nginx-light and wrk are installed by bench/web/setup-nginx.sh when missing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchServer.h"

namespace {

using bench::Clock;
using bench::fail;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Collects the command's standard output until end of file, then waits for it to end. The exit
// status is dropped, so callers judge success by the text: measureRate looks for wrk's summary
// line and measureDownload compares curl's status and size.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) fail("cannot run " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// One blocking connect on the loopback address. A refused connection arrives as an exception and
// means that nothing is listening yet; the socket closes again on return.
bool accepts(int port) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// nginx-light in the foreground as one process on a loopback port, with the server's certificate.
class Nginx {
public:
    Nginx(const fs::path& folder, const fs::path& tlsFolder, const fs::path& webRoot, const std::string& versionBody,
          std::set<int>& taken)
        : folder_(folder) {
        port_ = bench::freePorts(1, taken)[0];
        // Creates folder_ as well as temp below it, and has to come first because an ofstream does
        // not create directories.
        fs::create_directories(folder_ / "temp");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the fork. With no master and no daemon, the forked pid is the process that
        // serves, which is what the CPU and memory readings and the stop signal rely on. The high
        // keepalive_requests keeps nginx from closing connections during a measurement, which
        // would mix new handshakes into the rate. The body stands between single quotes, so it
        // must contain no single quote and no dollar sign, which would start an nginx variable.
        std::ofstream(folder_ / "nginx.conf")
            << "worker_processes 1;\nmaster_process off;\ndaemon off;\n"
            << "error_log " << (folder_ / "error.log").string() << ";\npid " << (folder_ / "nginx.pid").string()
            << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  server_tokens off;\n"
            << "  include /etc/nginx/mime.types;\n"
            << "  client_body_temp_path " << (folder_ / "temp").string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
            << "    ssl_certificate " << (tlsFolder / "cert.pem").string() << ";\n"
            << "    ssl_certificate_key " << (tlsFolder / "key.pem").string() << ";\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_requests 1000000000;\n"
            << "    root " << webRoot.string() << ";\n"
            << "    location = /api/version { default_type \"\"; return 200 '" << versionBody << "'; }\n  }\n}\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", folder_.c_str(), "-c", (folder_ / "nginx.conf").c_str(),
                    static_cast<char*>(nullptr));
            // Reached when execl fails. _Exit leaves without running the parent's exit handlers or
            // flushing its copied stdio buffers a second time; the parent then finds no listener
            // and gives up at its deadline.
            std::_Exit(127);
        }
        // The constructor returns once the port accepts, tried every 20 ms for up to 20 s, so no
        // measurement starts against a server that is still loading.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!accepts(port_)) {
            if (Clock::now() > deadline) fail("nginx did not start; see " + (folder_ / "error.log").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The object owns the child process; a copy would signal and wait for the same pid twice.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    // SIGQUIT asks nginx for a graceful shutdown, and waitpid reaps the child so that no zombie
    // remains.
    ~Nginx() {
        ::kill(pid_, SIGQUIT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    // Holds the configuration, error log, pid file and temp folder of this nginx.
    fs::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Result of a single wrk run against one server.
struct Rate {
    double requestsPerSecond = 0;
    // CPU time the server process used over the run, divided by the completed requests; 0 when
    // none completed.
    double cpuMicrosecondsPerRequest = 0;
    long errors = 0;
};

// wrk against one server, its TLS version fixed through an OpenSSL configuration of its own.
Rate measureRate(pid_t server, int port, int connections, double seconds, const fs::path& tlsConfig) {
    // wrk refuses more threads than connections: 1 connection gets 1 thread, 16 connections get 4.
    const int threads = std::min(connections, 4);
    // Read directly before and after wrk, so the difference also contains the TLS handshakes that
    // open the connections.
    const double cpu = bench::processCpuSeconds(server);
    // The variable is set for this one command, so the benchmark's own OpenSSL use is unaffected.
    // wrk takes whole seconds: 2.6 becomes 3, and 0.4 rounds to 0 and is raised to 1. Standard
    // error is merged in so that a failure message shows what wrk complained about.
    const std::string out = run("OPENSSL_CONF=" + tlsConfig.string() + " wrk -t" + std::to_string(threads) + " -c" +
                                std::to_string(connections) + " -d" + std::to_string(std::max(1L, std::lround(seconds))) +
                                "s https://127.0.0.1:" + std::to_string(port) + "/api/version 2>&1");
    const double used = bench::processCpuSeconds(server) - cpu;
    Rate r;
    long requests = 0;
    double elapsed = 0;
    // Parses a line such as "  50000 requests in 5.00s, 7.00MB read". The count is read from the
    // start of that line, where stol skips the blanks, and the time from 13 characters on, the
    // length of the searched text, where stod stops at the unit. That gives 50000 / 5.00 = 10000
    // requests per second; 2.5 s of CPU would be 50 us per request.
    const auto at = out.find(" requests in ");
    if (at == std::string::npos) fail("wrk said: " + out);
    requests = std::stol(out.substr(out.rfind('\n', at) + 1));
    elapsed = std::stod(out.substr(at + 13));
    r.requestsPerSecond = static_cast<double>(requests) / elapsed;
    r.cpuMicrosecondsPerRequest = requests > 0 ? used * 1e6 / static_cast<double>(requests) : 0;
    // wrk prints these lines when such errors occurred, so a missing key adds nothing. The number
    // directly behind the key is added, which on the socket line is the count of failed connects.
    for (const char* key : {"Non-2xx or 3xx responses: ", "Socket errors: connect "}) {
        const auto e = out.find(key);
        if (e != std::string::npos) r.errors += std::stol(out.substr(e + std::string(key).size()));
    }
    return r;
}

// Result of one download together with the API calls timed around it.
struct Download {
    // Peak resident size after the download minus the resident size just before it.
    double residentGrowthMiB = 0;
    double worstApiMs = 0;
    double medianApiMs = 0;
    long apiRequests = 0;
    double seconds = 0;
};

// The file over one connection at full speed while another keep-alive connection asks for the
// version in a loop, timing each answer.
Download measureDownload(pid_t server, int port, const std::string& file, std::uintmax_t size) {
    // On Linux, writing 5 here resets the process's peak resident size (VmHWM) to its current
    // size. Without it, the peak read at the end could stem from an earlier round or from the rate
    // measurements.
    std::ofstream("/proc/" + std::to_string(server) + "/clear_refs") << "5";
    const double before = bench::processMemoryMiB(server, "VmRSS:");
    std::atomic<bool> done{false};
    // Filled by the API thread alone and read here after the join, so it needs no lock.
    std::vector<double> latencies;
    std::thread api([&] {
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);
        beast::ssl_stream<tcp::socket> stream(io, tls);
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        // Without this, Nagle's algorithm could hold back a small request and add a delay that is
        // not the server's.
        stream.next_layer().set_option(tcp::no_delay(true));
        stream.handshake(asio::ssl::stream_base::client);
        const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // Lives across the loop because a read may fetch bytes beyond the current response, which
        // belong to the next one.
        beast::flat_buffer buffer;
        while (!done) {
            // Timed from before the write until the whole body is read; the handshake above and
            // the pause below stay outside.
            const auto start = Clock::now();
            asio::write(stream, asio::buffer(request));
            http::response<http::string_body> response;
            http::read(stream, buffer, response);
            if (response.result_int() != 200) fail("the version was not answered during the download");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Gives the API client time to connect and finish its handshake before the download begins.
    // Its calls in this lead and in the equal tail after the download are part of the samples too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    // The body is discarded and curl prints just the status and the byte count, for example "200
    // 536870912" for 512 MiB, which is compared with the expected size below.
    const std::string got = run("curl -sk -o /dev/null -w '%{http_code} %{size_download}' https://127.0.0.1:" +
                                std::to_string(port) + "/" + file);
    Download d;
    d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop checks the flag between requests, so the request in progress is completed and
    // recorded before the join returns.
    done = true;
    api.join();
    if (got != "200 " + std::to_string(size)) fail("the download gave " + got);
    // The peak does not fall when memory is given back, so reading it after the download still
    // shows the highest point.
    d.residentGrowthMiB = bench::processMemoryMiB(server, "VmHWM:") - before;
    d.apiRequests = static_cast<long>(latencies.size());
    std::sort(latencies.begin(), latencies.end());
    d.worstApiMs = latencies.empty() ? 0 : latencies.back();
    // With an even count this is the upper of the two middle values: of 4 samples, the third
    // smallest.
    d.medianApiMs = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    return d;
}

// Formats median, minimum and maximum, in that order, so the format must take exactly three
// doubles. {3, 1, 2, 5} sorts to 1, 2, 3, 5 and gives 3 (1-5). The vector is taken by value to
// leave the caller's round order alone, and must not be empty.
std::string spread(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    char text[128];
    std::snprintf(text, sizeof text, format, v[v.size() / 2], v.front(), v.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number yields 0, which measureRate turns into one second.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // At least one round, since spread needs a value in each series.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::uintmax_t fileMiB = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512;

    // Runs before any server starts, because Nginx executes /usr/sbin/nginx and measureRate calls
    // wrk by name.
    if (std::system(QV_NGINX_SETUP) != 0) fail("nginx-light or wrk could not be installed");

    std::set<int> taken;
    // Declared before nginx and therefore destroyed after it: nginx works with the certificate,
    // web root and scratch folder inside this server's folder.
    bench::ServerProcess server(QV_SERVER_EXECUTABLE, taken);
    std::string versionBody;
    // The body comes from the running server and goes straight into nginx's configuration, so the
    // two cannot drift apart when the version changes.
    if (server.api().request(http::verb::get, "/api/version", "", &versionBody) != 200) fail("no version");
    const fs::path webRoot = server.folder() / "WebApp";
    fs::create_directories(webRoot);
    const fs::path scratch = server.folder() / "nginx";
    Nginx nginx(scratch, server.folder() / "TLS", webRoot, versionBody, taken);

    // Equal minimum and maximum pin wrk to one protocol version. The sections lead from
    // openssl_conf through ssl_conf to system_default, which OpenSSL applies to new TLS contexts.
    // The scratch folder exists by now because the Nginx constructor created it.
    std::map<std::string, fs::path> tlsConfigs;
    for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
        tlsConfigs[version] = scratch / (std::string(version) + ".cnf");
        std::ofstream(tlsConfigs[version]) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                              "system_default = tls\n[tls]\nMinProtocol = "
                                           << version << "\nMaxProtocol = " << version << "\n";
    }

    std::printf("GET /api/version over keep-alive, %.1f s per measurement, %d interleaved rounds (shared machine)\n",
                seconds, rounds);
    // One entry per round at the same index in each vector. Ratios are formed within a round, from
    // two runs close in time, so the printed median ratio can differ from the ratio of the
    // medians: rates 100, 200, 300 against 100, 100, 300 give ratios 1, 2, 1 with median 1, while
    // the medians give 2.
    struct Series {
        std::vector<double> rate, nginxRate, rateRatio, cpu, nginxCpu, cpuRatio;
        long errors = 0;
    };
    std::map<std::string, Series> series;
    for (int round = 0; round < rounds; ++round) {
        // Rounds form the outer loop, so a slow change in the machine's load spreads over all
        // combinations of version and connections.
        for (const auto& [version, config] : tlsConfigs) {
            for (int connections : {1, 16}) {
                // The extra blank makes "TLSv1.2  1" as wide as "TLSv1.2 16" and sorts it first in
                // the map.
                auto& s = series[version + " " + (connections < 10 ? " " : "") + std::to_string(connections)];
                // Which server goes first alternates, so that neither always meets the warmer machine.
                Rate ours, theirs;
                if (round % 2 == 0) {
                    ours = measureRate(server.pid(), server.httpsPort(), connections, seconds, config);
                    theirs = measureRate(nginx.pid(), nginx.port(), connections, seconds, config);
                } else {
                    theirs = measureRate(nginx.pid(), nginx.port(), connections, seconds, config);
                    ours = measureRate(server.pid(), server.httpsPort(), connections, seconds, config);
                }
                s.rate.push_back(ours.requestsPerSecond);
                s.nginxRate.push_back(theirs.requestsPerSecond);
                // Above 1 means that the server answered more requests than nginx; in cpuRatio,
                // above 1 means that it used more CPU per request.
                s.rateRatio.push_back(ours.requestsPerSecond / theirs.requestsPerSecond);
                s.cpu.push_back(ours.cpuMicrosecondsPerRequest);
                s.nginxCpu.push_back(theirs.cpuMicrosecondsPerRequest);
                s.cpuRatio.push_back(ours.cpuMicrosecondsPerRequest / theirs.cpuMicrosecondsPerRequest);
                s.errors += ours.errors + theirs.errors;
            }
        }
    }
    std::printf("median (min-max) over rounds\n");
    for (const auto& [name, s] : series) {
        std::printf("%s conn  server %s req/s  nginx %s req/s  ratio %s\n", name.c_str(),
                    spread(s.rate, "%.0f (%.0f-%.0f)").c_str(), spread(s.nginxRate, "%.0f (%.0f-%.0f)").c_str(),
                    spread(s.rateRatio, "%.2f (%.2f-%.2f)").c_str());
        // Prints an empty string padded to the width of the name, which lines this row up under
        // the one above.
        std::printf("%*s  CPU    server %s us/req  nginx %s us/req  ratio %s  errors %ld\n",
                    static_cast<int>(name.size()), "", spread(s.cpu, "%.1f (%.1f-%.1f)").c_str(),
                    spread(s.nginxCpu, "%.1f (%.1f-%.1f)").c_str(), spread(s.cpuRatio, "%.2f (%.2f-%.2f)").c_str(),
                    s.errors);
    }

    // The file is written once and shared by both web roots.
    const std::uintmax_t size = fileMiB * 1024 * 1024;
    {
        // The enclosing block closes the stream before the first download; bytes still in its
        // buffer would make the size check fail.
        std::ofstream out(webRoot / "large.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        // The product is formed before the shift and the cast keeps its low byte, so the content
        // varies within the block but is the same in every run.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        // The size is a multiple of the 1 MiB block, so whole blocks end exactly on it: 512 MiB
        // takes 512 writes.
        for (std::uintmax_t written = 0; written < size; written += block.size()) out.write(block.data(), block.size());
    }
    // Half the rate rounds but at least three: 5 rounds give 3 downloads, 10 give 5.
    const int downloadRounds = std::max(3, rounds / 2);
    std::printf("\n%ju MiB file while a keep-alive client asks for the version every ms, %d rounds\n", fileMiB,
                downloadRounds);
    std::vector<double> growth, worst, med, took, nginxGrowth, nginxWorst, nginxMed, nginxTook;
    // Counts the API requests of the server's downloads; nginx's are not added.
    long requests = 0;
    for (int round = 0; round < downloadRounds; ++round) {
        const Download ours = measureDownload(server.pid(), server.httpsPort(), "large.bin", size);
        const Download theirs = measureDownload(nginx.pid(), nginx.port(), "large.bin", size);
        growth.push_back(ours.residentGrowthMiB);
        worst.push_back(ours.worstApiMs);
        med.push_back(ours.medianApiMs);
        took.push_back(ours.seconds);
        requests += ours.apiRequests;
        nginxGrowth.push_back(theirs.residentGrowthMiB);
        nginxWorst.push_back(theirs.worstApiMs);
        nginxMed.push_back(theirs.medianApiMs);
        nginxTook.push_back(theirs.seconds);
    }
    std::printf("server  resident growth %s MiB  API worst %s ms  API median %s ms  download %s s  (%ld API requests)\n",
                spread(growth, "%.1f (%.1f-%.1f)").c_str(), spread(worst, "%.2f (%.2f-%.2f)").c_str(),
                spread(med, "%.3f (%.3f-%.3f)").c_str(), spread(took, "%.2f (%.2f-%.2f)").c_str(), requests);
    std::printf("nginx   resident growth %s MiB  API worst %s ms  API median %s ms  download %s s\n",
                spread(nginxGrowth, "%.1f (%.1f-%.1f)").c_str(), spread(nginxWorst, "%.2f (%.2f-%.2f)").c_str(),
                spread(nginxMed, "%.3f (%.3f-%.3f)").c_str(), spread(nginxTook, "%.2f (%.2f-%.2f)").c_str());
    return 0;
}
