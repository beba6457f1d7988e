// What a hostile client or a careless operator must not get from halvane-server: one address
// holding every connection, bodies read before they are allowed, a key submitting without end,
// reports kept for ever, private files readable by others, weak TLS, answers that browsers or
// proxies misread, and a command line unlike the `halvane` command's.
#include <sys/stat.h>
#include <sys/types.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "halvane/report/report.hpp"
#include "server/store.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string tokenOf(const std::string& answer) {
    auto response = ReportResponse::fromJson(answer);
    if (!response)
        return "";
    auto at = response->data.find("verification_token=");
    return at == std::string::npos ? "" : response->data.substr(at + 19);
}

void openSession(soci::session& sql, const std::string& db) {
    auto url = server::DatabaseUrl::parse(db);
    if (url->backend == server::Backend::sqlite)
        sql.open(soci::sqlite3, "db=" + url->connect);
    else
        sql.open(soci::postgresql, url->connect);
}

long long countReports(const std::string& db) {
    soci::session sql;
    openSession(sql, db);
    long long n = 0;
    sql << "SELECT COUNT(*) FROM reports", soci::into(n);
    return n;
}

// The headers of a submission whose body is not sent (yet).
std::string submissionHeaders(const std::string& apiKey, std::size_t length,
                              bool expectContinue = false) {
    std::string text =
        "POST /api/v1/report/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!apiKey.empty())
        text += "api-key: " + apiKey + "\r\n";
    if (expectContinue)
        text += "Expect: 100-continue\r\n";
    return text + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A record padded with spaces to `size` bytes: still the same JSON.
std::string recordOfSize(std::size_t size) {
    std::string record = sampleRecord();
    record.resize(std::max(size, record.size()), ' ');
    return record;
}

int fileMode(const std::filesystem::path& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

std::string quote(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace

// The HTTP front does not depend on the back end: these run on SQLite only.
class HttpFrontTest : public ServerTest {};

TEST_P(HttpFrontTest, OneAddressCannotTakeEveryConnection) {
    auto server = startServer({"--max-per-address", "5", "--read-timeout", "60"});
    std::vector<std::unique_ptr<RawClient>> greedy;
    for (int i = 0; i < 5; ++i) {
        greedy.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.1"));
        ASSERT_TRUE(greedy.back()->connected());
    }
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::this_thread::sleep_for(300ms);  // accepted by now
    RawClient oneMore(server->port(), "127.0.0.1");
    ASSERT_TRUE(oneMore.send(request));
    ASSERT_TRUE(oneMore.closedByServer(5s));
    EXPECT_EQ(oneMore.received.rfind("HTTP/1.1 503", 0), 0u) << oneMore.received;
    // Another address is served as if nothing happened.
    RawClient other(server->port(), "127.0.0.2");
    ASSERT_TRUE(other.send(request));
    ASSERT_TRUE(other.closedByServer(5s));
    EXPECT_EQ(other.received.rfind("HTTP/1.1 200", 0), 0u) << other.received;
    // The greedy address's connections were left alone: none of them was idle between requests.
    EXPECT_FALSE(greedy.front()->closedByServer(10ms));
}

// When the server is full, a connection idle between two requests gives its place; one that
// has not yet said anything (a slow client) does not, and neither does anything else.
TEST_P(HttpFrontTest, IdleKeepAliveConnectionsGiveWayWhenTheServerIsFull) {
    auto server = startServer({"--max-connections", "4", "--read-timeout", "60"});
    RawClient silent1(server->port()), silent2(server->port());
    RawClient kept1(server->port()), kept2(server->port());
    for (auto* kept : {&kept1, &kept2}) {
        ASSERT_TRUE(kept->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(kept->receiveUntil("ok\n", 5s)) << kept->received;
        // The server counts a connection idle only when its write has completed, which the
        // client cannot see: give it time, so that kept1 is idle before kept2 and both are
        // idle before the newcomer comes.
        std::this_thread::sleep_for(300ms);
    }
    RawClient newcomer(server->port());
    ASSERT_TRUE(newcomer.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(newcomer.closedByServer(5s));
    EXPECT_EQ(newcomer.received.rfind("HTTP/1.1 200", 0), 0u) << newcomer.received;
    EXPECT_TRUE(kept1.closedByServer(5s)) << "the oldest idle keep-alive connection goes first";
    EXPECT_FALSE(kept2.closedByServer(100ms));
    EXPECT_FALSE(silent1.closedByServer(10ms));
    EXPECT_FALSE(silent2.closedByServer(10ms));
}

// Without a good key, or with a body too large, the answer comes on the headers alone: no
// 100 Continue, no body read, and the connection ends.
TEST_P(HttpFrontTest, KeyAndSizeAreJudgedBeforeTheBody) {
    auto server = startServer({"--read-timeout", "60"});
    struct Case {
        const char* what;
        std::string headers;
        const char* status;
    };
    const Case cases[] = {
        {"no key, expecting 100", submissionHeaders("", 900000, true), "HTTP/1.1 401"},
        {"no key", submissionHeaders("", 900000), "HTTP/1.1 401"},
        {"a wrong key, expecting 100", submissionHeaders(std::string(32, 'a'), 900000, true),
         "HTTP/1.1 401"},
        {"over 1 MiB, expecting 100", submissionHeaders(key, 5000000, true), "HTTP/1.1 413"},
        {"over 1 MiB", submissionHeaders(key, 5000000), "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(server->port());
        ASSERT_TRUE(client.send(c.headers));
        EXPECT_TRUE(client.closedByServer(5s)) << client.received;
        EXPECT_EQ(client.received.rfind(c.status, 0), 0u) << client.received;
        EXPECT_EQ(client.received.find("100 Continue"), std::string::npos);
    }
    EXPECT_EQ(countReports(db), 0);
}

// Bodies held at once are capped across all requests: past the cap a request is told to come
// back (503) before its body is read; once the held body is gone there is room again.
TEST_P(HttpFrontTest, BytesHeldForBodiesAreCappedAcrossRequests) {
    auto server = startServer({"--max-buffered-mb", "1", "--read-timeout", "60"});
    const std::string body = recordOfSize(700000);
    RawClient first(server->port());
    ASSERT_TRUE(first.send(submissionHeaders(key, body.size(), true)));
    ASSERT_TRUE(first.receiveUntil("100 Continue\r\n\r\n", 5s)) << first.received;

    RawClient second(server->port());
    ASSERT_TRUE(second.send(submissionHeaders(key, body.size(), true)));
    EXPECT_TRUE(second.closedByServer(5s));
    EXPECT_EQ(second.received.rfind("HTTP/1.1 503", 0), 0u) << second.received;
    EXPECT_NE(second.received.find("Retry-After: 1"), std::string::npos);

    ASSERT_TRUE(first.send(body));
    ASSERT_TRUE(first.receiveUntil("HTTP/1.1 201", 10s)) << first.received;
    RawClient third(server->port());
    ASSERT_TRUE(third.send(submissionHeaders(key, body.size(), true)));
    EXPECT_TRUE(third.receiveUntil("100 Continue", 5s)) << third.received;
}

// A HEAD answer is a GET's headers, Content-Length included, and nothing after them: the next
// answer on the connection starts right there.
TEST_P(HttpFrontTest, HeadAnswersCarryNoBody) {
    std::filesystem::create_directories(dir / "viewer");
    writeFile(dir / "viewer/index.html", "<!DOCTYPE html><title>t</title>");
    auto server = startServer({"--viewer-dir", (dir / "viewer").string()});
    for (const char* path : {"/healthz", "/", "/api/v1/nothing"}) {
        SCOPED_TRACE(path);
        const auto get = httpRequest(server->port(), "GET", path);
        RawClient client(server->port());
        ASSERT_TRUE(client.send(std::string("HEAD ") + path +
                                " HTTP/1.1\r\nHost: x\r\n\r\nGET /ip HTTP/1.1\r\nHost: "
                                "x\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(client.closedByServer(5s));
        const auto end = client.received.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string head = client.received.substr(0, end);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size())),
                  std::string::npos)
            << head;
        EXPECT_EQ(client.received.substr(end + 4, 12), "HTTP/1.1 200") << client.received;
        EXPECT_EQ(client.received.substr(client.received.size() - 10), "127.0.0.1\n");
    }
}

// Each key may submit so many reports a minute and so many bytes a day; past either, a 429
// with Retry-After, and nothing is stored. Other keys are not held back.
TEST_P(ServerTest, KeysHaveARateLimitAndAByteQuota) {
    auto server = startServer({"--key-rate", "3", "--key-quota-mb", "1"});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(submit(server->port(), sampleRecord(), key).status, 201);
    auto limited = submit(server->port(), sampleRecord(), key);
    EXPECT_EQ(limited.status, 429) << limited.body;
    ASSERT_TRUE(limited.headers.count("retry-after"));
    const int retryAfter = std::stoi(limited.headers["retry-after"]);
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 20);  // one submission comes back every 20 s at 3 a minute

    const std::string other = addKey(db, "other");
    ASSERT_EQ(submit(server->port(), sampleRecord(), other).status, 201);
    // A day's megabyte is nearly spent: a body that would pass it is refused on its headers.
    RawClient big(server->port());
    ASSERT_TRUE(big.send(submissionHeaders(other, 1048000)));
    EXPECT_TRUE(big.closedByServer(5s));
    EXPECT_EQ(big.received.rfind("HTTP/1.1 429", 0), 0u) << big.received;
    EXPECT_NE(big.received.find("Retry-After: "), std::string::npos);
    EXPECT_EQ(countReports(db), 4);
}

// An application forgets a scan on a person's request: with the key that submitted it only.
TEST_P(ServerTest, AReportIsDeletedByTheKeyThatSubmittedItOnly) {
    auto server = startServer();
    const std::string other = addKey(db, "other");
    auto answer = submit(server->port(), sampleRecord(), key);
    ASSERT_EQ(answer.status, 201);
    const std::string target = "/api/v1/view/" + tokenOf(answer.body);

    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case refused[] = {
        {"no key", {}, 401},
        {"a wrong key", {{"api-key", std::string(32, 'b')}}, 401},
        {"another key", {{"api-key", other}}, 404},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(httpRequest(server->port(), "DELETE", target, c.headers).status, c.status);
        EXPECT_EQ(httpRequest(server->port(), "GET", target).status, 200);
    }
    EXPECT_EQ(httpRequest(server->port(), "DELETE", target, {{"api-key", key}}).status, 204);
    EXPECT_EQ(httpRequest(server->port(), "GET", target).status, 404);
    EXPECT_EQ(httpRequest(server->port(), "DELETE", target, {{"api-key", key}}).status, 404);
    EXPECT_EQ(countReports(db), 0);
}

// Reports older than --retention-days go (at start, then every few minutes); newer ones stay.
TEST_P(ServerTest, RetentionDeletesOldReportsOnly) {
    auto server = startServer();
    auto old = submit(server->port(), sampleRecord("old"), key);
    auto recent = submit(server->port(), sampleRecord("recent"), key);
    ASSERT_EQ(old.status, 201);
    ASSERT_EQ(recent.status, 201);
    server.reset();
    {
        soci::session sql;
        openSession(sql, db);
        std::string token = tokenOf(old.body);
        sql << "UPDATE reports SET created_at = '2020-01-01T00:00:00Z' WHERE token = :t",
            soci::use(token);
    }
    auto restarted = startServer({"--retention-days", "30"});
    EXPECT_TRUE(waitUntil([&] { return countReports(db) == 1; }, 10s));
    EXPECT_EQ(httpRequest(restarted->port(), "GET", "/api/v1/view/" + tokenOf(old.body)).status,
              404);
    EXPECT_EQ(httpRequest(restarted->port(), "GET", "/api/v1/view/" + tokenOf(recent.body)).status,
              200);
    EXPECT_TRUE(restarted->process().waitForErrorOutput("retention: deleted 1 reports", 5s))
        << restarted->process().errorOutput();
    EXPECT_EQ(submit(restarted->port(), sampleRecord(), key).status, 201);
}

// The database and its WAL and SHM files are private; the first key goes to a private file
// when nobody watches the terminal, and is printed when somebody does.
TEST_P(HttpFrontTest, PrivateFilesAndTheFirstKey) {
    const auto dbFile = dir / "halvane.db";
    auto server = startServer();
    ASSERT_EQ(submit(server->port(), sampleRecord(), key).status, 201);
    EXPECT_EQ(fileMode(dbFile), 0600);
    EXPECT_EQ(fileMode(dir / "halvane.db-wal"), 0600);
    EXPECT_EQ(fileMode(dir / "halvane.db-shm"), 0600);
    EXPECT_EQ(fileMode(dir / "halvane.db.key"), 0600);
    EXPECT_EQ(readFile(dir / "halvane.db.key"), key + "\n");
    EXPECT_EQ(server->process().output().find(key), std::string::npos) << "the key is not in a log";
    EXPECT_NE(server->process().output().find((dir / "halvane.db.key").string()),
              std::string::npos);

    auto missing = runShell(serverPath() + " keys list --db " +
                            quote("sqlite:" + (dir / "none.db").string()) + " 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("no database at"), std::string::npos) << missing.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));

    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the server a terminal";
    // On a terminal (script gives it one), the key is printed and no file is written.
    auto onTerminal = runShell(
        "timeout -s KILL 8 /usr/bin/script -qec " +
        quote(serverPath() + " --listen 127.0.0.1:0 --db sqlite:" + (dir / "tty.db").string()) +
        " /dev/null </dev/null 2>&1");
    EXPECT_TRUE(std::regex_search(onTerminal.output,
                                  std::regex("created the API key \"default\": [0-9a-f]{32}")))
        << onTerminal.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "tty.db.key"));
}

namespace {

// The outcome of one TLS exchange: whether the handshake went through, and the answer.
struct TlsOutcome {
    bool handshake = false;
    std::map<std::string, std::string> headers;
};

TlsOutcome tlsGet(std::uint16_t port, int maxVersion, const char* ciphers) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    TlsOutcome outcome;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_security_level(context.native_handle(), 0);  // let it offer the weak ones
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
    if (ciphers != nullptr)
        SSL_CTX_set_cipher_list(context.native_handle(), ciphers);
    context.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    beast::get_lowest_layer(stream).expires_after(10s);
    beast::error_code ec;
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return outcome;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec)
        return outcome;
    outcome.handshake = true;
    http::request<http::empty_body> request{http::verb::get, "/healthz", 11};
    request.set(http::field::host, "localhost");
    request.keep_alive(false);
    http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, ec);
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        outcome.headers[name] = std::string(field.value());
    }
    return outcome;
}

}  // namespace

TEST_P(HttpFrontTest, TlsOffersOnlyModernSuitesAndSendsHsts) {
    const std::string d = dir.path().string();
    auto made = runShell("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                         "cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1");
    ASSERT_EQ(made.status, 0) << "openssl could not make a certificate";
    auto server = startServer(
        {"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
    ASSERT_NE(server->port(), 0) << server->process().errorOutput();
    struct Case {
        const char* what;
        int maxVersion;
        const char* ciphers;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
        {"TLS 1.2, RSA key exchange", TLS1_2_VERSION, "AES128-SHA:AES256-GCM-SHA384", false},
        {"TLS 1.2, ECDHE with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
        {"TLS 1.2, ECDHE with GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = tlsGet(server->port(), c.maxVersion, c.ciphers);
        EXPECT_EQ(outcome.handshake, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(outcome.headers["strict-transport-security"], "max-age=31536000");
        }
    }
}

// A certificate or key that cannot be used stops the start at once, naming the file and why;
// nothing prompts for a pass phrase and nothing waits on a FIFO.
TEST_P(HttpFrontTest, UnusableTlsFilesStopTheStartWithTheirNameAndCause) {
    const std::string d = dir.path().string();
    auto made = runShell(
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=localhost >/dev/null 2>&1"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:x "
        "-out encrypted.pem >/dev/null 2>&1"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem "
        ">/dev/null 2>&1 && mkfifo fifo.pem && mkdir dir.pem");
    ASSERT_EQ(made.status, 0) << "openssl could not make the files";
    struct Case {
        const char* cert;
        const char* key;
        const char* named;
        const char* cause;
    };
    const Case cases[] = {
        {"missing.pem", "key.pem", "missing.pem", "no such file"},
        {"cert.pem", "missing.pem", "missing.pem", "no such file"},
        {"cert.pem", "dir.pem", "dir.pem", "not a regular file"},
        {"fifo.pem", "key.pem", "fifo.pem", "not a regular file"},
        {"cert.pem", "fifo.pem", "fifo.pem", "not a regular file"},
        {"cert.pem", "encrypted.pem", "encrypted.pem", "encrypted with a pass phrase"},
        {"cert.pem", "other.pem", "other.pem", "does not match the certificate"},
        {"key.pem", "key.pem", "key.pem", "not a PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
        auto run = runShell("timeout -s KILL 20 " + serverPath() + " --listen 127.0.0.1:0 --db " +
                            quote("sqlite:" + d + "/tls.db") + " --tls-cert " + d + "/" + c.cert +
                            " --tls-key " + d + "/" + c.key + " </dev/null 2>&1");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(d + "/" + c.named), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.cause), std::string::npos) << run.output;
    }
}

// Every answer: no type sniffing, no referrer leaving the page.
TEST_P(HttpFrontTest, EveryAnswerForbidsSniffingAndReferrers) {
    auto server = startServer();
    struct Case {
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"GET", "/healthz", {}, 200},
        {"GET", "/api/v1/nothing", {}, 404},
        {"POST", "/api/v1/report/", {}, 401},
        {"GET", "/api/v1/scan_configs/dns_config", {{"api-key", key}}, 200},
        {"PUT", "/ip", {}, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto answer = httpRequest(server->port(), c.method, c.target, c.headers, "x");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer");
        EXPECT_EQ(answer.headers.count("strict-transport-security"), 0u) << "not without TLS";
    }
}

// A symbolic link in the viewer's directory is served only when it stays inside it.
TEST_P(HttpFrontTest, ViewerLinksDoNotLeadOutOfTheViewerDirectory) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "viewer");
    fs::create_directories(dir / "outside");
    writeFile(dir / "viewer/app.js", "\"use strict\";");
    writeFile(dir / "outside/secret.txt", "not served");
    fs::create_symlink("app.js", dir / "viewer/alias.js");
    fs::create_symlink(dir / "outside/secret.txt", dir / "viewer/leak.txt");
    fs::create_symlink("../outside", dir / "viewer/sub");
    auto server = startServer({"--viewer-dir", (dir / "viewer").string()});
    EXPECT_EQ(httpRequest(server->port(), "GET", "/alias.js").body, "\"use strict\";");
    EXPECT_EQ(httpRequest(server->port(), "GET", "/leak.txt").status, 404);
    EXPECT_EQ(httpRequest(server->port(), "GET", "/sub/secret.txt").status, 404);
}

// Behind a trusted proxy, every X-Forwarded-For line counts: the last line's last address is
// the nearest hop, not the first line's.
TEST_P(HttpFrontTest, ForwardedForLinesAreJoinedBeforeTheWalk) {
    auto server = startServer({"--trusted-proxy", "127.0.0.0/8"});
    RawClient client(server->port());
    ASSERT_TRUE(
        client.send("GET /ip HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.4\r\n"
                    "X-Forwarded-For: 198.51.100.7, 127.0.0.9\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.closedByServer(5s));
    EXPECT_EQ(client.received.substr(client.received.size() - 13), "198.51.100.7\n")
        << client.received;
}

// As the `halvane` command: --version, 2 for a usage error, 1 for a failure.
TEST_P(HttpFrontTest, CommandLineExitStatuses) {
    auto version = runShell(serverPath() + " --version 2>&1");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_search(version.output, std::regex("^halvane-server \\d+\\.\\d+")))
        << version.output;
    const std::string dbOption = " --db " + quote("sqlite:" + (dir / "cli.db").string());
    struct Case {
        const char* args;
        int status;
    };
    // Each would start a server if it were taken as valid: the time-out ends that.
    const Case cases[] = {
        {"--no-such-option --listen 127.0.0.1:0", 2},
        {"--listen nonsense", 2},
        {"--max-connections 0 --listen 127.0.0.1:0", 2},
        {"--trusted-proxy 10.0.0.0/99 --listen 127.0.0.1:0", 2},
        {"--tls-cert only.pem --listen 127.0.0.1:0", 2},
        {"keys", 2},
        {"keys add", 2},
        {"keys revoke nobody", 1},
        {"--quality-hosts /nonexistent/hosts.json --listen 127.0.0.1:0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto run = runShell("timeout -s KILL 20 " + serverPath() + " " + c.args + dbOption +
                            " </dev/null 2>&1");
        EXPECT_EQ(run.status, c.status) << run.output;
    }
    auto unusable =
        runShell(serverPath() + " --listen 127.0.0.1:0 --db sqlite:/nonexistent/x.db 2>&1");
    EXPECT_EQ(unusable.status, 1) << unusable.output;
}

// One line per request, on standard error or in --access-log FILE; a report's token is not
// written whole.
TEST_P(HttpFrontTest, EveryRequestIsLoggedOnce) {
    const auto logFile = dir / "access.log";
    auto server = startServer({"--access-log", logFile.string()});
    auto answer = submit(server->port(), sampleRecord(), key);
    ASSERT_EQ(answer.status, 201);
    const std::string token = tokenOf(answer.body);
    EXPECT_EQ(httpRequest(server->port(), "GET", "/healthz?x=1").status, 200);
    EXPECT_EQ(httpRequest(server->port(), "GET", "/api/v1/view/" + token).status, 200);
    EXPECT_EQ(httpRequest(server->port(), "HEAD", "/nothing").status, 404);
    ASSERT_TRUE(
        waitUntil([&] { return readFile(logFile).find(" HEAD ") != std::string::npos; }, 5s));
    const std::string text = readFile(logFile);
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 )";
    const std::string lines[] = {
        time + R"(POST /api/v1/report/ 201 \d+ \d+\.\dms)",
        time + R"(GET /healthz 200 3 \d+\.\dms)",
        time + "GET /api/v1/view/" + token.substr(0, 6) + R"(\.\.\. 200 \d+ \d+\.\dms)",
        time + R"(HEAD /nothing 404 0 \d+\.\dms)",
    };
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + line + "\n"))) << line << "\n"
                                                                                 << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(fileMode(logFile), 0600);
    EXPECT_EQ(server->process().errorOutput().find("/healthz"), std::string::npos);

    // Without --access-log the lines go to standard error.
    server.reset();
    auto plain = startServer();
    EXPECT_EQ(httpRequest(plain->port(), "GET", "/healthz").status, 200);
    EXPECT_TRUE(plain->process().waitForErrorOutput(" GET /healthz 200 3 ", 5s));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpFrontTest, ::testing::Values("sqlite"), backendName);
