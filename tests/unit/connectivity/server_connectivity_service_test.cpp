#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/dns/detail/resolver.hpp"
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/scan_services.hpp"
#include "halvane/traceroute/detail/traceroute_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_dns.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CountingDelegate : public ServerConnectivityServiceDelegate {
  public:
    void serverConnectivityServiceDidFinish(ConnectivityResult given) override {
        onMainQueue = MainQueue::isCurrent();
        finishedAt = std::chrono::steady_clock::now();
        result = std::move(given);
        ++calls;
    }
    // What the last end handed over.
    ConnectivityResult taken() {
        ConnectivityResult copy;
        MainQueue::sync([&] { copy = result; });
        return copy;
    }
    std::atomic<int> calls{0};
    ConnectivityResult result;  // main queue
    std::atomic<bool> onMainQueue{false};
    std::chrono::steady_clock::time_point finishedAt;
};

// A TCP port on 127.0.0.1 that listens, or one that was bound and closed again (refuses).
class TcpPort {
  public:
    explicit TcpPort(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (listening) {
            listen(fd_, 8);
        } else {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TcpPort() {
        if (filler_ >= 0)
            close(filler_);
        if (fd_ >= 0)
            close(fd_);
    }
    // A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it
    // neither succeeds nor fails for seconds.
    static std::unique_ptr<TcpPort> full() {
        auto port = std::make_unique<TcpPort>(false);
        port->fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(port->fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(port->fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port->port_ = ntohs(a.sin_port);
        listen(port->fd_, 0);
        port->filler_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(port->filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        return port;
    }
    std::string text() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// Servers on a loopback HTTP server, DNS from a loopback dnsmasq, the two resource files in a
// fresh directory.
class ServerConnectivityServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        dnsmasq_ = test::LoopbackDnsmasq::start(
            {
                "--host-record=dual.test,192.0.2.10,2001:db8::10",
                "--address=/noptr.test/192.0.2.99",  // no PTR record comes with --address
                "--local=/test/",
                "--local=/2.0.192.in-addr.arpa/",
            },
            &error);
        dnsError_ = error;
    }
    static void TearDownTestSuite() { dnsmasq_.reset(); }

    ServerConnectivityServiceTest()
        : http_([](const test::TestHttpRequest& r) { return answer(r); }) {}

    void SetUp() override {
        ASSERT_NE(dnsmasq_, nullptr) << dnsError_;
        static int counter = 0;
        dir_ = fs::temp_directory_path() / ("halvane-connectivity-" + std::to_string(getpid()) +
                                            "-" + std::to_string(counter++));
        fs::create_directories(dir_);
        Resolver::setDefaultNameServers(dnsmasq_->server());
    }
    void TearDown() override {
        Resolver::setDefaultNameServers("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static test::TestHttpResponse answer(const test::TestHttpRequest& request) {
        if (request.target == "/ok")
            return test::TestHttpResponse::text("fine");
        if (request.target == "/slow-ok") {
            auto r = test::TestHttpResponse::text("fine, later");
            r.delay = 300ms;
            return r;
        }
        if (request.target == "/no-content")
            return test::TestHttpResponse::text("", 204);
        if (request.target == "/missing")
            return test::TestHttpResponse::text("missing", 404);
        if (request.target == "/broken")
            return test::TestHttpResponse::text("broken", 500);
        test::TestHttpResponse silent;
        silent.hang = true;
        return silent;
    }

    void writeServers(const std::vector<std::pair<std::string, std::string>>& servers) {
        std::ofstream out(dir_ / "ConnectivityServers.plist");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>\n";
        for (const auto& [name, path] : servers) {
            out << "<dict><key>name</key><string>" << name << "</string><key>url</key><string>"
                << http_.url(path) << "</string></dict>\n";
        }
        out << "</array></plist>\n";
    }
    void writePorts(const std::vector<PortListEntry>& ports) {
        std::ofstream out(dir_ / "Ports.json");
        out << "[";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            out << (i ? "," : "") << R"({"port": ")" << ports[i].port << R"(", "port_type": ")"
                << ports[i].portType << R"(", "description": ")" << ports[i].description << "\"}";
        }
        out << "]";
    }
    // The router the next start is given.
    void setRouter(std::optional<std::string> address) { inputs_.routerAddress = address; }
    static std::vector<DNSLookup> sorted(std::vector<DNSLookup> lookups) {
        std::sort(lookups.begin(), lookups.end(),
                  [](const DNSLookup& a, const DNSLookup& b) { return a.alias < b.alias; });
        return lookups;
    }

    // The resources in this test's directory, the two names, and short timings.
    ServerConnectivityService::Options fast() const {
        ServerConnectivityService::Options options;
        options.resourceDir = dir_.string();
        options.lookupTargets = {"dual.test", "noptr.test"};
        ServerConnectivityService::Timing& timing = options.timing;
        // Short for a quick suite, yet with room for a loaded machine: a silent server's
        // time-out must come well after the slow answer, the port snapshot after the loopback
        // connects.
        timing.requestTimeout = 2000ms;
        timing.portResultDelay = 1000ms;
        timing.lookupTimeout = 2000ms;
        return options;
    }

    static std::unique_ptr<test::LoopbackDnsmasq> dnsmasq_;
    static std::string dnsError_;
    test::TestHttpServer http_;
    fs::path dir_;
    StepInputs inputs_;
};
std::unique_ptr<test::LoopbackDnsmasq> ServerConnectivityServiceTest::dnsmasq_;
std::string ServerConnectivityServiceTest::dnsError_;

const std::vector<DNSLookup> kBothLookups = {
    {"192.0.2.10", "dual.test", "dual.test"},
    {"192.0.2.99", "noptr.test", "192.0.2.99"},  // no reverse name: the address itself
};

}  // namespace

TEST_F(ServerConnectivityServiceTest, OnlySuccessCountsAndTheReportKeepsTheResourceOrder) {
    writeServers({{"Slow", "/slow-ok"},
                  {"Empty", "/no-content"},
                  {"Missing", "/missing"},
                  {"Broken", "/broken"},
                  {"Silent", "/silent"}});
    writePorts({{"53", "UDP", "DNS"}});
    test::LogCapture logs;
    CountingDelegate delegate;
    ServerConnectivityService service(fast());
    service.setDelegate(&delegate);
    service.start(inputs_);
    ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 15s));
    EXPECT_TRUE(delegate.onMainQueue.load());

    auto r = delegate.taken();
    const std::vector<ServerConnectivity> expected = {
        {"Slow", true}, {"Empty", true}, {"Missing", false}, {"Broken", false}, {"Silent", false}};
    EXPECT_EQ(r.servers, expected);
    // No router address: no port checked.
    EXPECT_TRUE(r.ports.empty());
    EXPECT_FALSE(logs.containsPrefix("Check port "));
    EXPECT_EQ(sorted(r.lookups), kBothLookups);

    std::vector<int> finished;
    MainQueue::sync([&] { finished = service.finishedRequests(); });
    ASSERT_EQ(finished.size(), 5u);
    EXPECT_EQ(finished.back(), 4);  // the silent one ends last, at its time-out
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(logs.contains("Finsihed Request 1 - server list 5"));
    EXPECT_TRUE(logs.contains("Finsihed Request 5 - server list 5"));
    EXPECT_EQ(logs.count("Finsihed Server Connectivity"), 1);

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(delegate.calls.load(), 1);
}

TEST_F(ServerConnectivityServiceTest, RouterPortsAreTakenAfterTheFixedDelayInListOrder) {
    TcpPort open(true);
    TcpPort closed(false);
    writeServers({{"Fine", "/ok"}});
    auto full = TcpPort::full();
    writePorts({{open.text(), "TCP", "open"},
                {closed.text(), "TCP", "refused"},
                {closed.text(), "UDP", "port unreachable"},
                {"http", "TCP", "not a number"},
                {"+" + open.text(), "TCP", "open, with a plus"},
                {full->text(), "TCP", "no answer yet"}});
    setRouter("127.0.0.1");
    test::LogCapture logs;
    CountingDelegate delegate;
    ServerConnectivityService service(fast());
    service.setDelegate(&delegate);
    auto begin = std::chrono::steady_clock::now();
    service.start(inputs_);
    ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 15s));

    // Every port answers at once, yet the results wait for the fixed delay.
    EXPECT_GE(delegate.finishedAt - begin, fast().timing.portResultDelay);
    auto r = delegate.taken();
    // A UDP port is open only when something answers; a refused one is closed, not a usable
    // path; a port that was never checked has no state.
    const std::vector<PortCheck> expected = {
        {open.text(), "TCP", "open", true, "open"},
        {closed.text(), "TCP", "refused", false, "closed"},
        {closed.text(), "UDP", "port unreachable", false, "closed"},
        {"http", "TCP", "not a number", false, std::nullopt},
        {"+" + open.text(), "TCP", "open, with a plus", true, "open"},
        {full->text(), "TCP", "no answer yet", false, "no answer"},
    };
    EXPECT_EQ(r.ports, expected);
    // Ready, failed or out of time: no check keeps its connection once its result is taken.
    MainQueue::sync([&] {
        for (const auto& port : service.portList())
            EXPECT_FALSE(port->hasConnection()) << port->description();
    });
    EXPECT_EQ(r.servers, (std::vector<ServerConnectivity>{{"Fine", true}}));
    EXPECT_EQ(sorted(r.lookups), kBothLookups);
    EXPECT_TRUE(logs.contains("Error checking port http"));
    EXPECT_TRUE(logs.contains("Port failed Connection refused"));
}

TEST_F(ServerConnectivityServiceTest, MissingAndBrokenResourcesStillEndTheRun) {
    // No server list at all, and a port list that is not JSON.
    std::ofstream(dir_ / "Ports.json") << "[{\"port\": \"53\",";
    setRouter("127.0.0.1");
    test::LogCapture logs;
    CountingDelegate delegate;
    ServerConnectivityService service(fast());
    bool empty = false;
    MainQueue::sync([&] { empty = service.serverList().empty() && service.portList().empty(); });
    EXPECT_TRUE(empty);
    EXPECT_TRUE(logs.containsPrefix("Unable to read "));
    EXPECT_TRUE(logs.containsPrefix("Unable to parse "));

    service.setDelegate(&delegate);
    service.start(inputs_);
    ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 15s));
    auto r = delegate.taken();
    EXPECT_TRUE(r.servers.empty());
    // Router known, no ports: nothing checked.
    EXPECT_TRUE(r.ports.empty());
    EXPECT_EQ(sorted(r.lookups), kBothLookups);
}

TEST_F(ServerConnectivityServiceTest, LookupsThatFailOrCannotStartGiveNoRecordButEndTheRun) {
    writeServers({});
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    struct Row {
        const char* why;
        std::string servers;
    };
    const Row rows[] = {
        {"the DNS server never answers", silent.server()},
        {"the resolver cannot start", "not a server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Resolver::setDefaultNameServers(row.servers);
        CountingDelegate delegate;
        ServerConnectivityService service(fast());
        service.setDelegate(&delegate);
        service.start(inputs_);
        ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 15s));
        EXPECT_TRUE(delegate.taken().lookups.empty());
    }
}

TEST_F(ServerConnectivityServiceTest, StopEndsTheRunAndNothingIsHandedOver) {
    TcpPort open(true);
    struct Row {
        const char* why;
        bool servers;
    };
    // Stopped while a fetch hangs; stopped while the port results are pending.
    for (const Row& row : {Row{"during the fetch", true}, Row{"during the port wait", false}}) {
        SCOPED_TRACE(row.why);
        writeServers(row.servers
                         ? std::vector<std::pair<std::string, std::string>>{{"S", "/silent"}}
                         : std::vector<std::pair<std::string, std::string>>{});
        writePorts({{open.text(), "TCP", "open"}});
        setRouter("127.0.0.1");
        CountingDelegate delegate;
        auto options = fast();
        const auto& timing = options.timing;
        options.timing.portResultDelay = 3000ms;  // the stop must come before the snapshot
        ServerConnectivityService service(options);
        service.setDelegate(&delegate);
        auto requestsBefore = http_.requests().size();
        service.start(inputs_);
        if (row.servers) {
            ASSERT_TRUE(
                test::waitUntil([&] { return http_.requests().size() > requestsBefore; }, 5s));
        } else {
            std::shared_ptr<Port> port;
            MainQueue::sync([&] { port = service.portList().front(); });
            ASSERT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
        }
        service.stop();
        bool cleared = false;
        MainQueue::sync([&] {
            cleared =
                service.finishedRequests().empty() && !service.portList().front()->hasConnection();
        });
        EXPECT_TRUE(cleared);

        // Past the deadline of the stage that was stopped: a run that went on would have
        // written that stage's results by now.
        std::this_thread::sleep_for(std::max(timing.requestTimeout, timing.portResultDelay) +
                                    300ms);
        EXPECT_EQ(delegate.calls.load(), 0);
    }
}

TEST_F(ServerConnectivityServiceTest, EachRunChecksOnlyTheRouterItIsGiven) {
    // A port open on the first scan's router; the second scan's router (another loopback
    // address, nothing listening) refuses it; the third scan has no router.
    TcpPort open(true);
    writeServers({});
    writePorts({{open.text(), "TCP", "open on the first router"}});
    CountingDelegate delegate;
    ServerConnectivityService service(fast());
    service.setDelegate(&delegate);
    struct Row {
        std::optional<std::string> router;
        std::vector<PortCheck> ports;
    };
    const Row rows[] = {
        {"127.0.0.1", {{open.text(), "TCP", "open on the first router", true, "open"}}},
        {"127.0.0.2", {{open.text(), "TCP", "open on the first router", false, "closed"}}},
        {std::nullopt, {}},
    };
    int runs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.router.value_or("no router"));
        setRouter(row.router);
        service.start(inputs_);
        ++runs;
        ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == runs; }, 15s));
        EXPECT_EQ(delegate.taken().ports, row.ports);
    }
}

TEST(ScanServices, TheStandardStepsAreBuiltWithTheDeploymentsValues) {
    Deployment deployment = Deployment::builtIn();
    deployment.resourceDir = "/nonexistent/halvane-resources";
    deployment.tracerouteDestinations = {"a.example", "192.0.2.1"};
    deployment.vendorDictionary = "/nonexistent/oui.csv";
    auto services = ScanServices::standard(deployment);
    auto* connectivity =
        dynamic_cast<ServerConnectivityService*>(services.serverConnectivity.get());
    ASSERT_NE(connectivity, nullptr);
    auto* traceroute = dynamic_cast<TracerouteService*>(services.traceroute.get());
    ASSERT_NE(traceroute, nullptr);
    auto* lan = dynamic_cast<LanScanService*>(services.lan.get());
    ASSERT_NE(lan, nullptr);
    MainQueue::sync([&] {
        EXPECT_EQ(connectivity->resourceDir(), deployment.resourceDir);
        EXPECT_EQ(traceroute->options().destinations, deployment.tracerouteDestinations);
        EXPECT_EQ(traceroute->options().overallTimeout, 20.0);
        EXPECT_EQ(lan->options().vendorDictionary, deployment.vendorDictionary);
        EXPECT_EQ(lan->options().packetsPerDevice, 30);
        EXPECT_TRUE(lan->options().subscriberPhoneAddress);
    });
}
