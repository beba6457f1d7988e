// halvane-server under load: N submissions of a real lab record over loopback from K concurrent
// keep-alive connections, against the database given, served by one or more instances (the
// connections split evenly among them). Prints requests per second, p50 and p99 latency, and how
// many acknowledged reports are found in the database afterwards (it must be all of them; the
// exit status is 1 otherwise), beside the targets; and what the analysis alone costs a report.
//
//   server_bench --server BUILD/server/halvane-server --db sqlite:/tmp/x.db --record FILE
//                [-n 5000] [-k 16] [--workers 4] [--threads 2] [--instances 1]
// bench/server-bench BUILD_DIR runs it on SQLite and on a PostgreSQL it starts.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analyse.hpp"
#include "halvane/report/report.hpp"
#include "server/store.hpp"
#include "server/submission.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Args {
    std::string server;
    std::string db;
    std::string record;
    int n = 5000;
    int k = 16;
    int workers = 4;
    int threads = 2;
    int instances = 1;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--server")
            a.server = value;
        else if (name == "--db")
            a.db = value;
        else if (name == "--record")
            a.record = value;
        else if (name == "-n")
            a.n = std::stoi(value);
        else if (name == "-k")
            a.k = std::stoi(value);
        else if (name == "--workers")
            a.workers = std::stoi(value);
        else if (name == "--threads")
            a.threads = std::stoi(value);
        else if (name == "--instances")
            a.instances = std::stoi(value);
        else
            return false;
    }
    return !a.server.empty() && !a.db.empty() && !a.record.empty() && argc % 2 == 1;
}

std::string run(const std::string& line) {
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p) != nullptr)
        out += buffer;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The server as a child; its first output line tells the port.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server startServer(const Args& a) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> argv = {
        a.server, "--db", a.db, "--listen", "127.0.0.1:0", "--workers", std::to_string(a.workers),
        "--threads", std::to_string(a.threads),
        // One key from one address sends everything here, and
        // the access log would be measured with the server.
        "--key-rate", "0", "--max-per-address", "4096", "--access-log", "/dev/null"};
    std::vector<char*> raw;
    for (auto& s : argv)
        raw.push_back(s.data());
    raw.push_back(nullptr);
    Server s;
    if (posix_spawn(&s.pid, a.server.c_str(), &actions, nullptr, raw.data(), environ) != 0)
        return {};
    close(fds[1]);
    std::string out;
    char c;
    const std::string marker = "listening on http://127.0.0.1:";
    while (read(fds[0], &c, 1) == 1) {
        out += c;
        if (c == '\n' && out.find(marker) != std::string::npos)
            break;
    }
    auto at = out.find(marker);
    if (at != std::string::npos)
        s.port = std::stoi(out.substr(at + marker.size()));
    // The server's further output is not read; it writes nothing more until it stops.
    return s;
}

struct Result {
    std::vector<double> latencies;  // milliseconds
    std::vector<std::string> tokens;
    int failures = 0;
};

void client(int port, const std::string& key, const std::string& body, std::atomic<int>& next,
            int n, Result& out) {
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request{http::verb::post, "/api/v1/report/", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set("api-key", key);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    while (next.fetch_add(1) < n) {
        auto t0 = Clock::now();
        beast::error_code ec;
        if (!stream) {
            stream.emplace(io);
            stream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port)),
                            ec);
        }
        http::response<http::string_body> response;
        if (!ec)
            http::write(*stream, request, ec);
        if (!ec)
            http::read(*stream, buffer, response, ec);
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ec || response.result_int() != 201) {
            ++out.failures;
            stream.reset();
            buffer.clear();
            continue;
        }
        out.latencies.push_back(ms);
        auto parsed = halvane::ReportResponse::fromJson(response.body());
        auto at = parsed ? parsed->data.find("verification_token=") : std::string::npos;
        if (at != std::string::npos)
            out.tokens.push_back(parsed->data.substr(at + 19));
        if (!response.keep_alive())
            stream.reset();
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

// CPU seconds of this thread for the record's check, analysis and payload text, as a worker
// does them for each submission.
double analysisSeconds(const std::string& body, int rounds) {
    timespec t0{};
    timespec t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    std::size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
        auto report = halvane::server::checkSubmission(body);
        if (report)
            sink += halvane::analysis::analyse(*report).toJson().dump().size();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    if (sink == 0)
        return -1;
    return (static_cast<double>(t1.tv_sec - t0.tv_sec) +
            static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9) /
           rounds;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::cerr << "usage: server_bench --server PATH --db DB --record FILE [-n N] [-k K] "
                     "[--workers W] [--threads T]\n";
        return 2;
    }
    std::ifstream in(a.record);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (!halvane::Report::fromJson(body)) {
        std::cerr << "server_bench: " << a.record << " is not a record\n";
        return 2;
    }
    const std::string key = run(a.server + " keys add bench-" + std::to_string(getpid()) +
                                " --db '" + a.db + "' 2>/dev/null");
    if (key.size() != 32) {
        std::cerr << "server_bench: could not make a key (" << key << ")\n";
        return 2;
    }
    std::vector<Server> servers;
    for (int i = 0; i < std::max(1, a.instances); ++i) {
        servers.push_back(startServer(a));
        if (servers.back().port == 0) {
            std::cerr << "server_bench: the server did not start\n";
            for (auto& s : servers)
                if (s.pid > 0)
                    kill(s.pid, SIGTERM);
            return 2;
        }
    }

    std::atomic<int> next{0};
    std::vector<Result> results(static_cast<std::size_t>(a.k));
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < a.k; ++i)
        threads.emplace_back(client, servers[static_cast<std::size_t>(i) % servers.size()].port,
                             std::cref(key), std::cref(body), std::ref(next), a.n,
                             std::ref(results[static_cast<std::size_t>(i)]));
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& s : servers) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }

    std::vector<double> latencies;
    std::vector<std::string> tokens;
    int failures = 0;
    for (auto& r : results) {
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
        tokens.insert(tokens.end(), r.tokens.begin(), r.tokens.end());
        failures += r.failures;
    }

    auto url = halvane::server::DatabaseUrl::parse(a.db);
    auto store = url ? halvane::server::Store::open(*url, 1)
                     : halvane::Expected<std::unique_ptr<halvane::server::Store>, std::string>(
                           halvane::unexpected(url.error()));
    if (!store) {
        std::cerr << "server_bench: " << store.error() << "\n";
        return 2;
    }
    std::size_t found = 0;
    for (const auto& token : tokens) {
        auto r = (*store)->findReport(token);
        if (r && r->has_value())
            ++found;
    }
    const bool sqlite = url->backend == halvane::server::Backend::sqlite;
    const double rate = static_cast<double>(latencies.size()) / seconds;
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    std::printf(
        "server_bench %s: %d submissions (%zu bytes each), %d connections, %zu instance%s, "
        "%.2f s, failures %d\n",
        sqlite ? "SQLite" : "PostgreSQL", a.n, body.size(), a.k, servers.size(),
        servers.size() == 1 ? "" : "s", seconds, failures);
    std::printf(
        "bench: server %s, %zu instance%s, %d writers: %.0f req/s (target >= %d), p50 %.1f "
        "ms, p99 %.1f ms (target <= 50 ms), acknowledged / found %zu / %zu (target: all)\n",
        sqlite ? "SQLite" : "PostgreSQL", servers.size(), servers.size() == 1 ? "" : "s", a.k, rate,
        sqlite ? 500 : 1000, p50, p99, tokens.size(), found);
    const double analysis = analysisSeconds(body, 200);
    if (analysis > 0)
        std::printf(
            "  analysis (check, analyse, payload text): %.3f ms CPU a report; at %.0f req/s "
            "that is %.2f of one core\n",
            analysis * 1e3, rate, analysis * rate);
    else
        std::printf("  analysis: not measured (the record did not pass the check)\n");
    return found == tokens.size() && failures == 0 ? 0 : 1;
}
