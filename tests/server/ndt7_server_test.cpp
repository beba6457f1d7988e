// Our ndt7 server against the library's own client (through Locate, plain and TLS) and against
// clients that break the protocol, on loopback. Durations are cut short; the protocol's shape
// (measurements with TCPInfo, message sizes, closing) is what is checked.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_locate.hpp"
#include "halvane/platform/main_queue.hpp"
#include "server/ndt7_protocol.hpp"
#include "server/ndt7_server.hpp"
#include "tests/server/server_harness.hpp"

using namespace halvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A plain HTTP upgrade request for an ndt7 test, for answers that the WebSocket client does not
// show (a refusal's status).
std::map<std::string, std::string> ndt7UpgradeHeaders() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Protocol", "net.measurementlab.ndt.v7"}};
}

struct Seen {
    Ndt7Origin origin;
    Ndt7TestKind kind;
    Ndt7Measurement m;
};

// Runs on the main queue; read after the completion.
class Collector : public Ndt7ClientInteraction {
  public:
    void measurement(Ndt7Origin origin, Ndt7TestKind kind, const Ndt7Measurement& m) override {
        seen.push_back({origin, kind, m});
    }
    std::vector<Seen> of(Ndt7Origin origin, Ndt7TestKind kind) const {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.origin == origin && s.kind == kind)
                out.push_back(s);
        return out;
    }
    std::vector<Seen> seen;
};

std::optional<Ndt7Error> runClient(const Ndt7Settings& settings, Collector& collector,
                                   bool download = true, bool upload = true) {
    std::promise<std::optional<Ndt7Error>> done;
    auto future = done.get_future();
    std::unique_ptr<Ndt7Client> client;
    MainQueue::sync([&] {
        client = std::make_unique<Ndt7Client>(settings);
        client->setDelegate(&collector);
        client->startTest(download, upload,
                          [&done](std::optional<Ndt7Error> error) { done.set_value(error); });
    });
    std::optional<Ndt7Error> error =
        Ndt7Error{Ndt7ErrorCode::transferFailed, "no completion within 40 s"};
    if (future.wait_for(40s) == std::future_status::ready)
        error = future.get();
    MainQueue::sync([&] { client.reset(); });
    return error;
}

std::string describe(const std::optional<Ndt7Error>& e) {
    return e ? e->localizedDescription : "no error";
}

// A certificate for 127.0.0.1, made with the openssl command.
struct TestCertificate {
    test::TempDir dir;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    bool made = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                             "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1")
                                .c_str()) == 0;
};

std::shared_ptr<asio::ssl::context> serverTls(const TestCertificate& c) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(c.cert);
    tls->use_private_key_file(c.key, asio::ssl::context::pem);
    return tls;
}

server::Ndt7ServerOptions shortOptions() {
    server::Ndt7ServerOptions o;
    o.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.downloadDuration = 2s;
    o.uploadLimit = 4s;
    o.ioTimeout = 1500ms;
    o.requestTimeout = 3s;
    return o;
}

struct RunningServer {
    explicit RunningServer(server::Ndt7ServerOptions options) : server(std::move(options)) {
        auto bound = server.listen();
        EXPECT_TRUE(bound) << (bound ? "" : bound.error());
        if (bound)
            port = bound->port();
        server.start();
    }
    // Waits for every test slot to be given back.
    bool drained(std::chrono::milliseconds deadline = 10s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (server.runningTests() != 0) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    server::Ndt7Server server;
    std::uint16_t port = 0;
};

Ndt7Settings clientSettings(std::uint16_t port, bool tls) {
    Ndt7Settings s;
    s.locateUrl = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    s.scheme = tls ? Ndt7Scheme::wss : Ndt7Scheme::ws;
    s.uploadDuration = 1500ms;
    s.timeouts.ioTimeout = 3s;
    s.timeouts.downloadTimeout = 8s;
    s.timeouts.uploadTimeout = 8s;
    return s;
}

// A WebSocket client of our own that does what the library's never would.
struct RawClient {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    websocket::response_type response;
    beast::error_code ec;

    RawClient(std::uint16_t port, const std::string& path, const std::string& protocol) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec)
            return;
        timeval five{5, 0};
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
        ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& r) {
            if (!protocol.empty())
                r.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
        ws.handshake(response, "127.0.0.1", path, ec);
    }

    // Reads until the connection ends; how long that took.
    std::chrono::milliseconds readToEnd() {
        auto start = std::chrono::steady_clock::now();
        beast::flat_buffer buffer;
        while (!ec) {
            ws.read(buffer, ec);
            buffer.consume(buffer.size());
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
};

class Ndt7ServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(Ndt7ServerTest, TheLibraryClientRunsBothDirectionsThroughOurLocate) {
    const bool tls = GetParam();
    TestCertificate certificate;
    ASSERT_TRUE(certificate.made);
    auto options = shortOptions();
    if (tls)
        options.tls = serverTls(certificate);
    RunningServer running(options);
    auto settings = clientSettings(running.port, tls);
    settings.caBundle = certificate.cert;

    Collector seen;
    auto error = runClient(settings, seen);
    ASSERT_FALSE(error) << describe(error);

    // Download: the server's measurements carry its TCPInfo in microseconds and bytes.
    auto download = seen.of(Ndt7Origin::server, Ndt7TestKind::download);
    ASSERT_GE(download.size(), 4u);
    std::int64_t lastBytes = 0;
    std::int64_t lastAcked = 0;
    for (const auto& s : download) {
        ASSERT_TRUE(s.m.tcpInfo && s.m.appInfo);
        EXPECT_EQ(s.m.test, Ndt7TestKind::download);
        EXPECT_EQ(s.m.origin, Ndt7Origin::server);
        const auto& t = *s.m.tcpInfo;
        ASSERT_TRUE(t.rtt && t.rttVar && t.minRTT && t.bytesAcked && t.elapsedTime);
        EXPECT_GT(*t.rtt, 0);
        EXPECT_LE(*t.minRTT, *t.rtt);
        EXPECT_LT(*t.rtt, 1'000'000) << "loopback RTT is far below a second (us expected)";
        EXPECT_GE(*s.m.appInfo->numBytes, lastBytes);
        // The kernel's count: bytes it has acknowledged so far, never going back.
        EXPECT_GE(*t.bytesAcked, lastAcked);
        lastAcked = *t.bytesAcked;
        lastBytes = *s.m.appInfo->numBytes;
        ASSERT_TRUE(s.m.connectionInfo && s.m.connectionInfo->uuid);
        EXPECT_EQ(s.m.connectionInfo->uuid->size(), 32u);
    }
    EXPECT_GT(lastBytes, 1'000'000);
    EXPECT_GT(lastAcked, lastBytes / 2);
    // The download lasts the server's duration: the last measurement is near 2 s.
    EXPECT_GE(*download.back().m.appInfo->elapsedTime, 1'500'000);
    EXPECT_LE(*download.back().m.appInfo->elapsedTime, 2'600'000);

    // Upload: what the server counted matches what the client says reached it.
    auto upload = seen.of(Ndt7Origin::server, Ndt7TestKind::upload);
    ASSERT_GE(upload.size(), 3u);
    const auto& last = upload.back().m;
    ASSERT_TRUE(last.tcpInfo && last.tcpInfo->bytesReceived && last.appInfo);
    EXPECT_GT(*last.appInfo->numBytes, 100'000);
    EXPECT_GE(*last.tcpInfo->bytesReceived, *last.appInfo->numBytes);
    auto clientUpload = seen.of(Ndt7Origin::client, Ndt7TestKind::upload);
    ASSERT_FALSE(clientUpload.empty());
    EXPECT_GE(*clientUpload.back().m.appInfo->numBytes, *last.appInfo->numBytes / 2);
    EXPECT_TRUE(running.drained());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Ndt7ServerTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "wss" : "ws"; });

TEST(Ndt7ServerRefusals, WrongSubprotocolNoUpgradeUnknownPathAndBusy) {
    auto options = shortOptions();
    options.maxTests = 1;
    RunningServer running(options);

    // The library's client with another subprotocol is refused with 400.
    auto settings = clientSettings(running.port, false);
    settings.headers = {{"Sec-WebSocket-Protocol", "net.measurementlab.ndt.v5"}};
    Collector seen;
    auto error = runClient(settings, seen, true, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Ndt7ErrorCode::upgradeRejected) << error->localizedDescription;
    EXPECT_NE(error->localizedDescription.find("400"), std::string::npos);

    struct Case {
        const char* target;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"/ndt/v7/download", {}, 400},  // a plain GET, no upgrade
        {"/ndt/v7/elsewhere", {}, 404},
        {"/v2/nearest/ndt/ndt7", {{"Host", "speed.example:4443"}}, 200},
    };
    for (const auto& c : cases) {
        auto answer = test::httpRequest(running.port, "GET", c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.target;
    }
    auto locate = test::httpRequest(running.port, "GET", "/v2/nearest/ndt/ndt7?client_name=x",
                                    {{"Host", "speed.example:4443"}});
    auto parsed = parseNdt7LocateResponse(locate.body, Ndt7Scheme::ws);
    ASSERT_TRUE(parsed) << locate.body;
    EXPECT_EQ(parsed->front().downloadUrl, "ws://speed.example:4443/ndt/v7/download");
    EXPECT_EQ(parsed->front().uploadUrl, "ws://speed.example:4443/ndt/v7/upload");

    // One test holds the only slot: the next upgrade gets 503, and after it ends there is room.
    RawClient holder(running.port, "/ndt/v7/upload", "net.measurementlab.ndt.v7");
    ASSERT_FALSE(holder.ec) << holder.ec.message();
    const auto upgrade = ndt7UpgradeHeaders();
    EXPECT_EQ(test::httpRequest(running.port, "GET", "/ndt/v7/download", upgrade).status, 503);
    holder.ws.close(websocket::close_code::normal, holder.ec);
    ASSERT_TRUE(running.drained());
    RawClient third(running.port, "/ndt/v7/download", "net.measurementlab.ndt.v7");
    EXPECT_FALSE(third.ec) << third.ec.message();
    EXPECT_EQ(third.response[beast::http::field::sec_websocket_protocol],
              "net.measurementlab.ndt.v7");
}

TEST(Ndt7ServerRefusals, BinaryOnDownloadEndsTheTestAtOnce) {
    RunningServer running(shortOptions());
    RawClient client(running.port, "/ndt/v7/download", "net.measurementlab.ndt.v7");
    ASSERT_FALSE(client.ec) << client.ec.message();
    client.ws.binary(true);
    // Small enough to leave in one send: the server drops the connection on the first bytes it
    // reads, so a second send of a larger message could meet the reset.
    std::string load(256, 'x');
    client.ws.write(asio::buffer(load), client.ec);
    ASSERT_FALSE(client.ec);
    // Well before the 2 s download would have ended by itself.
    EXPECT_LT(client.readToEnd(), 1500ms);
    EXPECT_TRUE(running.drained(2s));
}

TEST(Ndt7ServerRefusals, AnUploadLongerThanAllowedIsCutOff) {
    auto options = shortOptions();
    options.uploadLimit = 2s;
    RunningServer running(options);
    auto settings = clientSettings(running.port, false);
    settings.uploadDuration = 20s;
    settings.timeouts.uploadTimeout = 25s;
    Collector seen;
    auto start = std::chrono::steady_clock::now();
    auto error = runClient(settings, seen, false, true);
    // An end after data is a finished test for the client.
    EXPECT_FALSE(error) << describe(error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    auto upload = seen.of(Ndt7Origin::server, Ndt7TestKind::upload);
    ASSERT_FALSE(upload.empty());
    EXPECT_LE(*upload.back().m.appInfo->elapsedTime, 2'300'000);
    EXPECT_TRUE(running.drained());
}

TEST(Ndt7ServerRefusals, AStallingClientIsDroppedAndItsSlotFreed) {
    auto options = shortOptions();
    options.maxTests = 1;
    options.downloadDuration = 8s;
    RunningServer running(options);
    for (const char* path : {"/ndt/v7/download", "/ndt/v7/upload"}) {
        // Upgrades, then neither reads nor sends.
        RawClient staller(running.port, path, "net.measurementlab.ndt.v7");
        ASSERT_FALSE(staller.ec) << path << ": " << staller.ec.message();
        // For the download, shrink our window so the server's writes stop soon.
        int small = 4096;
        setsockopt(staller.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small,
                   sizeof small);
        EXPECT_EQ(running.server.runningTests(), 1u);
        // 1.5 s without progress ends it, long before the download's 8 s.
        EXPECT_TRUE(running.drained(5s)) << path;
    }
    // A stalled handshake (connect, send nothing) does not hold a slot either.
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.port));
    Collector seen;
    auto settings = clientSettings(running.port, false);
    EXPECT_FALSE(runClient(settings, seen, true, false)) << "a real test still runs";
}

// With --no-speed-test nothing answers ndt7, neither the API's port (which never serves it) nor
// the port the speed test was told to use, while reports are still taken and shown.
TEST(Ndt7ServerOff, TheEndpointsAreNotServedAndTheReportApiStillWorks) {
    test::TempDir dir;
    std::uint16_t speedPort = 0;
    {
        // Free a moment ago: were the speed test on, it would listen here.
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        speedPort = probe.local_endpoint().port();
    }
    test::ServerProcess server(
        "sqlite:" + (dir / "halvane.db").string(),
        {"--no-speed-test", "--speed-test-listen", "127.0.0.1:" + std::to_string(speedPort)},
        dir.path());
    ASSERT_EQ(server.error(), "");
    auto key = server.firstKey();
    ASSERT_TRUE(key) << server.process().output();
    EXPECT_EQ(server.process().output().find("ndt7 speed test on"), std::string::npos)
        << server.process().output();

    const auto upgrade = ndt7UpgradeHeaders();
    for (const char* path : {"/ndt/v7/download", "/ndt/v7/upload", "/v2/nearest/ndt/ndt7"}) {
        EXPECT_EQ(test::httpRequest(server.port(), "GET", path, upgrade).status, 404) << path;
        EXPECT_EQ(test::httpRequest(speedPort, "GET", path, upgrade, {}, 2s).status, 0)
            << path << ": something answered on the speed test's port";
    }
    // The library's client, sent to Locate on either port, finds no server.
    for (std::uint16_t port : {server.port(), speedPort}) {
        Collector seen;
        auto error = runClient(clientSettings(port, false), seen);
        ASSERT_TRUE(error) << port;
        EXPECT_EQ(error->code, Ndt7ErrorCode::locateFailed) << error->localizedDescription;
        EXPECT_TRUE(seen.seen.empty());
    }

    auto submitted = test::httpRequest(server.port(), "POST", "/api/v1/report/",
                                       {{"api-key", *key}, {"Content-Type", "application/json"}},
                                       test::sampleRecord("no-speed"));
    ASSERT_EQ(submitted.status, 201) << submitted.body;
    const auto data = nlohmann::json::parse(submitted.body)["data"].get<std::string>();
    const auto token = data.substr(data.rfind('=') + 1);
    auto view = test::httpRequest(server.port(), "GET", "/api/v1/view/" + token);
    EXPECT_EQ(view.status, 200) << view.body;
}

TEST(Ndt7Protocol, SubprotocolListsRoutesAndHosts) {
    using server::offersNdt7Subprotocol;
    EXPECT_TRUE(offersNdt7Subprotocol("net.measurementlab.ndt.v7"));
    EXPECT_TRUE(offersNdt7Subprotocol("chat, net.measurementlab.ndt.v7 "));
    EXPECT_FALSE(offersNdt7Subprotocol("net.measurementlab.ndt.v77"));
    EXPECT_FALSE(offersNdt7Subprotocol(""));
    EXPECT_FALSE(offersNdt7Subprotocol("NET.MEASUREMENTLAB.NDT.V7"));

    EXPECT_EQ(server::ndt7Route("/ndt/v7/download?access_token=x"), server::Ndt7Route::download);
    EXPECT_EQ(server::ndt7Route("/ndt/v7/upload"), server::Ndt7Route::upload);
    EXPECT_EQ(server::ndt7Route("/ndt/v7/upload/"), server::Ndt7Route::unknown);

    const std::pair<const char*, bool> hosts[] = {
        {"speed.example", true},
        {"10.0.0.1:81", true},
        {"[fd00::1]:81", true},
        {"a/b", false},
        {"x:99999", false},
        {"[fd00::1]x", false},
        {"", false},
        {"h\"ost", false},
        {"-x", false},
    };
    for (const auto& [text, ok] : hosts)
        EXPECT_EQ(server::ndt7LocateHost(text).has_value(), ok) << text;

    // Message sizes double while at most a sixteenth of the total, up to the cap.
    EXPECT_EQ(server::nextNdt7MessageSize(8192, 8192 * 16 - 1, 1 << 24), 8192u);
    EXPECT_EQ(server::nextNdt7MessageSize(8192, 8192 * 16, 1 << 24), 16384u);
    EXPECT_EQ(server::nextNdt7MessageSize(1 << 24, std::int64_t{1} << 40, 1 << 24), 1u << 24);
}

}  // namespace
