#include "tests/server/server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "halvane/report/report.hpp"
#include "tests/support/shell.hpp"

namespace halvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const char* kPgBin = "/usr/lib/postgresql/15/bin";

std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace

std::string serverPath() {
    return HALVANE_SERVER_PATH;
}

PostgresInstance::PostgresInstance() {
    if (access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) {
        error_ = "PostgreSQL 15 is not installed (postgresql)";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-pg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = pattern;
    if (geteuid() == 0) {
        // The server refuses to run as root: the directory goes to the postgres user.
        passwd* pw = getpwnam("postgres");
        if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error_ = "no postgres user to run the database as";
            return;
        }
        asUser_ = "runuser -u postgres -- ";
    }
    const std::string d = dir_.string();
    auto init = runShell(asUser_ + kPgBin + "/initdb -D " + d + "/data -A trust -U halvane >" + d +
                         "/initdb.log 2>&1");
    if (init.status != 0) {
        error_ = "initdb failed: " + readFile(dir_ / "initdb.log");
        return;
    }
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
        port_ = freePort();
        auto start = runShell(asUser_ + kPgBin + "/pg_ctl -D " + d + "/data -o \"-p " +
                              std::to_string(port_) + " -k " + d +
                              " -c listen_addresses=127.0.0.1 -c max_connections=200\" -l " + d +
                              "/log -w -t 60 start >/dev/null 2>&1");
        running_ = start.status == 0;
    }
    if (!running_)
        error_ = "pg_ctl start failed: " + readFile(dir_ / "log");
}

PostgresInstance::~PostgresInstance() {
    if (running_)
        runShell(asUser_ + kPgBin + "/pg_ctl -D " + dir_.string() +
                 "/data -m fast -w stop >/dev/null 2>&1");
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

PostgresInstance& PostgresInstance::shared() {
    static PostgresInstance instance;
    return instance;
}

std::string PostgresInstance::createDatabase(const std::string& name) {
    soci::session sql(soci::postgresql, "host=127.0.0.1 port=" + std::to_string(port_) +
                                            " user=halvane dbname=postgres");
    sql << "CREATE DATABASE " + name;
    return "postgresql://halvane@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

HttpAnswer httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers, const std::string& body,
                       std::chrono::milliseconds deadline) {
    HttpAnswer answer;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(deadline);
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return answer;
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers)
        request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request, ec);
    if (ec)
        return answer;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD")
        parser.skip(true);
    http::read(stream, buffer, parser, ec);
    if (ec)
        return answer;
    auto& response = parser.get();
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    return answer;
}

RawClient::RawClient(std::uint16_t port, const char* source) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void RawClient::shutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

bool RawClient::closedByServer(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (poll(&p, 1, std::max(left, 0)) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

bool RawClient::receiveUntil(const std::string& text, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (received.find(text) == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

ServerProcess::ServerProcess(std::string db, std::vector<std::string> extra,
                             std::filesystem::path workingDirectory) {
    std::vector<std::string> argv = {serverPath(), "--db", std::move(db), "--listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.workingDirectory = workingDirectory.string();
    process_ = std::make_unique<ChildProcess>(argv, options);
    if (!process_->startError().empty()) {
        error_ = process_->startError();
        return;
    }
    // "listening on http://127.0.0.1:PORT" (https with TLS)
    const std::string marker = "://127.0.0.1:";
    if (!process_->waitForOutput(marker, std::chrono::seconds(30))) {
        error_ = "the server did not start: " + process_->output() + process_->errorOutput();
        return;
    }
    std::string out = process_->output();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
}

std::optional<std::string> ServerProcess::firstKey() const {
    const std::string printed = "created the API key \"default\": ";
    const std::string written = "created the API key \"default\" and wrote it to ";
    std::string out = process_->output();
    if (auto at = out.find(printed); at != std::string::npos) {
        at += printed.size();
        return out.substr(at, out.find('\n', at) - at);
    }
    auto at = out.find(written);
    if (at == std::string::npos)
        return std::nullopt;
    at += written.size();
    std::string key = readFile(out.substr(at, out.find(" (", at) - at));
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    return key;
}

void ServerProcess::kill9() {
    process_->signal(SIGKILL);
    process_->waitForExit(std::chrono::seconds(10));
}

CommandResult serverCommand(const std::string& db, const std::vector<std::string>& args) {
    std::string line = serverPath();
    for (const auto& a : args)
        line += " '" + a + "'";
    line += " --db '" + db + "' 2>&1";
    auto run = runShell(line);
    return {run.status, run.output};
}

std::string addKey(const std::string& db, const std::string& name) {
    auto result = serverCommand(db, {"keys", "add", name});
    if (result.status != 0)
        return {};
    std::string key = result.output;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    return key;
}

std::string sampleRecord(const std::string& marker) {
    Report r = Report::initial();
    r.key = marker;
    r.routerIPAddress = "10.77.0.1";
    r.networkSpeedDown = 93.5;
    r.networkSpeedUp = 38.25;
    r.networkSpeedDownSegments = {90.0, 97.0};
    r.friendlyName = "Caf\u00e9 router \u2603";
    r.serverConnectivity = {{"Lab Internet", true}, {"Unreachable", false}};
    r.portChecks = {{"53", "TCP", "DNS", true}};
    r.dnsLookup = {{"198.51.100.18", "inet.home.arpa", "inet.home.arpa"}};
    r.traceroute = {{"inet.home.arpa", {{"10.77.0.1", "inet.home.arpa", {1, 2, 1}}}}};
    LocalDevice phone;
    phone.deviceIP = "10.77.0.10";
    phone.isSubscriberPhone = true;
    phone.pingValues = {0.5f, 0.25f};
    r.localDevices = {phone};
    r.dnsRawPingResults = {{"Lab Internet", "198.51.100.18", 1, 30, {1.5f, 2.25f}}};
    r.ssids = {{std::nullopt, "10.77.0.10", std::nullopt}};
    r.duration = 97;
    return r.encode();
}

}  // namespace halvane::test
