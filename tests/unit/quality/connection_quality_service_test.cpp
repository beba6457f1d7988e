// The connection-quality step on loopback: where its host list comes from (a dns-config backend
// on 127.0.0.1, or the fallback hosts), the router host, the watchdog, stop() and reruns. The
// hosts here answer no HEAD (nothing listens on their port 80 or 443), so nothing is pinged:
// pinging real hosts is for the lab tests.
#include "halvane/quality/detail/connection_quality_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/environment.hpp"
#include "halvane/sdk/scan_services.hpp"
#include "tests/support/lab_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestHttpServer;

namespace {

// What the delegate holds before any run has handed over results.
const QualityResult kEarlier{"earlier", "192.0.2.1", 1, 30, {9.5f}};

class Delegate : public ConnectionQualityServiceDelegate {
  public:
    void connectionQualityServiceDidFinish(std::vector<QualityResult> results) override {
        atFinish = std::move(results);
        finishedAt = std::chrono::steady_clock::now();
        ++finishes;
    }
    std::atomic<int> finishes{0};
    std::vector<QualityResult> atFinish{kEarlier};  // main queue; kEarlier until a finish
    std::chrono::steady_clock::time_point finishedAt;
};

// Loopback addresses where nothing serves HTTP: every probe is refused at once.
const std::vector<FallbackHost> kFallback = {
    {"Fallback A", "127.0.0.71", "https"}, {"Fallback B", "127.0.0.72", "http"},
    {"Fallback C", "127.0.0.73", "https"}, {"Fallback D", "127.0.0.74", "https"},
    {"Fallback E", "127.0.0.75", "https"}, {"Fallback F", "127.0.0.76", "https"},
};

std::vector<std::string> names(const std::vector<QualityResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results)
        out.push_back(r.dnsName);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> fallbackNames(bool withRouter) {
    std::vector<std::string> out;
    for (const auto& h : kFallback)
        out.push_back(h.name);
    if (withRouter)
        out.push_back("Others");
    std::sort(out.begin(), out.end());
    return out;
}

class ConnectionQualityServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { build(0.4); }
    void TearDown() override { service_.reset(); }
    // A service with the fallback hosts, the given watchdog and a short probe time-out.
    void build(double overallTimeout, std::vector<FallbackHost> fallback = kFallback) {
        ConnectionQualityService::Options options;
        options.fallbackHosts = std::move(fallback);
        options.overallTimeout = overallTimeout;
        options.probeTimeout = 2.0;
        if (service_)
            MainQueue::sync([&] { service_.reset(); });
        service_ = std::make_unique<ConnectionQualityService>(options);
        service_->setDelegate(&delegate_);
    }
    // The backend at baseUrl, asked with key.
    void useBackend(const std::string& baseUrl, std::string key) {
        inputs_.apiBaseUrl = apiBaseUrl(Environment::custom(baseUrl));
        inputs_.apiKey = std::move(key);
    }
    std::vector<QualityResult> reported() {
        std::vector<QualityResult> r;
        MainQueue::sync([&] { r = delegate_.atFinish; });
        return r;
    }
    // Starts a run and waits (bounded) for its end.
    bool run() {
        int before = delegate_.finishes.load();
        service_->start(inputs_);
        return test::waitUntil([&] { return delegate_.finishes.load() > before; }, 15s);
    }
    std::vector<std::string> scannedHosts() {
        std::vector<std::string> out;
        MainQueue::sync([&] {
            for (const auto& h : service_->hostsToScan())
                out.push_back(h->name.value_or("?") + " " + h->host + " " + h->scheme);
        });
        return out;
    }

    Delegate delegate_;
    StepInputs inputs_;  // what the next start is given
    std::unique_ptr<ConnectionQualityService> service_;
};

}  // namespace

TEST(ParseDNSConfig, KeepsEntriesWithBothTextsInOrderWithSchemeHttps) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::vector<std::string> hosts;  // "name host scheme"
    };
    const Case cases[] = {
        {"no body", std::nullopt, {}},
        {"empty body", "", {}},
        {"not JSON", "<html>oops</html>", {}},
        {"top level a list", R"([{"dns_name":"A","dns_ip":"192.0.2.1"}])", {}},
        {"no data", R"({"hosts":[{"dns_name":"A","dns_ip":"192.0.2.1"}]})", {}},
        {"data not a list", R"({"data":{"dns_name":"A","dns_ip":"192.0.2.1"}})", {}},
        {"data empty", R"({"data":[]})", {}},
        {"one good, one without dns_ip",
         R"({"data":[{"dns_name":"A","dns_ip":"192.0.2.1"},{"dns_name":"B"}]})",
         {"A 192.0.2.1 https"}},
        {"order kept, other keys ignored",
         R"({"data":[{"dns_ip":"192.0.2.2","dns_name":"B","x":1},{"dns_name":"A","dns_ip":"a.example"}],"more":true})",
         {"B 192.0.2.2 https", "A a.example https"}},
        {"values that are not texts, entries that are not objects",
         R"({"data":[{"dns_name":1,"dns_ip":"192.0.2.1"},{"dns_name":"C","dns_ip":null},"D",7,null,
                     {"dns_name":"E","dns_ip":["192.0.2.5"]},{"dns_name":"","dns_ip":""}]})",
         {"  https"}},
        {"truncated", R"({"data":[{"dns_name":"A","dns_ip":"192.0.2.1"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& h : ConnectionQualityService::parseDNSConfig(c.body))
            got.push_back(h->name.value_or("?") + " " + h->host + " " + h->scheme);
        EXPECT_EQ(got, c.hosts);
    }
}

TEST_F(ConnectionQualityServiceTest, NoApiKeyMakesNoRequestAndProbesTheFallbackHostsAndRouter) {
    TestHttpServer backend([](const TestHttpRequest&) { return TestHttpResponse::text("{}"); });
    for (bool router : {false, true}) {
        SCOPED_TRACE(router ? "router known" : "no router");
        inputs_.routerAddress = router ? std::optional<std::string>("127.0.0.79") : std::nullopt;
        useBackend(backend.url(""), "");
        test::LogCapture log;
        // No host passes its probe, so none is pinged: the run ends with the last probe, long
        // before this watchdog.
        build(60);
        auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(run());
        EXPECT_LT(delegate_.finishedAt - began, 10s);
        EXPECT_TRUE(backend.requests().empty());
        auto hosts = scannedHosts();
        ASSERT_EQ(hosts.size(), router ? 7u : 6u);
        EXPECT_EQ(hosts[1], "Fallback B 127.0.0.72 http");
        if (router) {
            EXPECT_EQ(hosts[6], "Others 127.0.0.79 https");
        }
        auto results = reported();
        EXPECT_EQ(names(results), fallbackNames(router));
        for (const QualityResult& r : results) {
            // Not pinged is no loss: nothing was sent.
            EXPECT_EQ(r.packetsDropped, 0);
            EXPECT_EQ(r.numPacketsSent, 0);
            EXPECT_TRUE(r.pingValues.empty());
            // The record says why: the HEAD probe got no web answer.
            EXPECT_EQ(r.headOutcome, "no web answer") << r.dnsName;
            EXPECT_EQ(r.dnsIP.rfind("127.0.0.7", 0), 0u) << r.dnsIP;
        }
        // Why each was not pinged.
        EXPECT_TRUE(log.containsPrefix(
            "not pinging 127.0.0.72: HEAD http://127.0.0.72 got no HTTP answer ("))
            << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("The Total hosts " + std::to_string(hosts.size())));
        EXPECT_TRUE(
            log.contains("🟨 Host Finished should be append 127.0.0.71 and does is "
                         "reachable false"));
    }
    EXPECT_EQ(delegate_.finishes.load(), 2);
}

TEST_F(ConnectionQualityServiceTest, TheBackendsConfigurationOrTheFallbackHosts) {
    struct Case {
        const char* name;
        TestHttpResponse answer;
        std::vector<std::string> hosts;  // empty: the fallback hosts
    };
    TestHttpResponse cut;
    cut.closeWithoutAnswer = true;
    const Case cases[] = {
        {"one good and one incomplete entry",
         TestHttpResponse::text(
             R"({"data":[{"dns_name":"Lab DNS","dns_ip":"127.0.0.81"},{"dns_name":"Half"}]})"),
         {"Lab DNS 127.0.0.81 https"}},
        {"empty list", TestHttpResponse::text(R"({"data":[]})"), {}},
        {"not JSON", TestHttpResponse::text("<html>\xff not json"), {}},
        {"server error", TestHttpResponse::text("{\"error\":\"boom\"}", 500), {}},
        {"failed request", cut, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer backend([&](const TestHttpRequest&) { return c.answer; });
        useBackend(backend.url("/"), "quality-key");
        ASSERT_TRUE(run());
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/api/v1/scan_configs/dns_config");
        EXPECT_EQ(requests[0].header("api-key"), "quality-key");
        auto hosts = scannedHosts();
        if (c.hosts.empty()) {
            EXPECT_EQ(names(reported()), fallbackNames(false));
        } else {
            EXPECT_EQ(hosts, c.hosts);
            ASSERT_EQ(reported().size(), 1u);
            EXPECT_EQ(reported()[0],
                      (QualityResult{"Lab DNS", "127.0.0.81", 0, 0, {}, "no web answer"}));
        }
    }
}

TEST_F(ConnectionQualityServiceTest, TheLabBackendsHostListNeedsTheRightKey) {
    test::TempDir dir;
    test::writeFile(dir / "dns.json",
                    R"([{"dns_name":"Lab DNS","dns_ip":"127.0.0.81"},
                        {"dns_name":"Lab Web","dns_ip":"127.0.0.82"}])");
    test::LabBackendOptions options;
    options.dnsConfig = dir / "dns.json";
    test::LabBackend backend(std::filesystem::path(HALVANE_SOURCE_DIR) / "tests/lab/backend.py",
                             dir / "store", options);
    ASSERT_EQ(backend.error(), "");
    struct Case {
        const char* key;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"lab-api-key", {"Lab DNS", "Lab Web"}},
        {"wrong-key", fallbackNames(false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        useBackend(backend.baseUrl(), c.key);
        ASSERT_TRUE(run());
        EXPECT_EQ(names(reported()), c.names);
    }
}

TEST_F(ConnectionQualityServiceTest, AfterStopNothingIsStoredOrReportedNeitherLater) {
    struct Case {
        const char* name;
        bool configPending;  // stopped while the configuration is on its way
    };
    // A fallback host whose probe never ends keeps the run probing (the others end at once).
    TestHttpServer hanging([](const TestHttpRequest&) { return TestHttpResponse{.hang = true}; });
    std::vector<FallbackHost> fallback = kFallback;
    fallback.push_back({"Hanging", "127.0.0.1:" + std::to_string(hanging.port()), "http"});
    build(0.8, fallback);  // the sleep below outlasts the watchdog
    for (const Case& c : {Case{"while probing", false}, Case{"while configuring", true}}) {
        SCOPED_TRACE(c.name);
        TestHttpResponse slow =
            TestHttpResponse::text(R"({"data":[{"dns_name":"Lab DNS","dns_ip":"127.0.0.81"}]})");
        slow.delay = 200ms;
        TestHttpServer backend([&](const TestHttpRequest&) { return slow; });
        useBackend(backend.url(""), c.configPending ? "quality-key" : "");
        service_->start(inputs_);
        if (!c.configPending) {
            ASSERT_TRUE(test::waitUntil([&] {
                bool probed = false;
                MainQueue::sync([&] {
                    probed = service_->finishedHosts().size() + 1 == service_->hostsToScan().size();
                });
                return probed;
            }));
        }
        service_->stop();
        // Past the configuration's answer and the watchdog's time.
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(delegate_.finishes.load(), 0);
        EXPECT_EQ(reported(), std::vector<QualityResult>{kEarlier});
        EXPECT_TRUE(scannedHosts().empty());
        MainQueue::sync([&] {
            EXPECT_TRUE(service_->finishedHosts().empty());
            EXPECT_TRUE(service_->finishedPings().empty());
            EXPECT_FALSE(service_->hasWatchdog());
        });
    }
}

TEST_F(ConnectionQualityServiceTest, ASecondRunMeasuresTheFallbackHostsAfresh) {
    ASSERT_TRUE(run());
    std::vector<std::shared_ptr<QualityHost>> first;
    MainQueue::sync([&] {
        first = service_->fallbackHosts();
        // What a measured host of the first run would hold.
        first[0]->reachable = true;
        first[0]->makeSeries();
        auto& series = *first[0]->series;
        series.sentCount = 30;
        series.missingCount = 0;
        const auto sent = std::chrono::system_clock::now();
        series.replies.assign(30, PingReply{0, sent, sent + std::chrono::microseconds(4500)});
    });
    ASSERT_TRUE(run());
    MainQueue::sync([&] {
        EXPECT_EQ(service_->fallbackHosts(), first);  // the same objects
        EXPECT_EQ(first[0]->sentPacketCount(), 0);
    });
    for (const QualityResult& r : reported()) {
        // Not pinged this run: nothing of the first run's counts or values.
        EXPECT_EQ(r.packetsDropped, 0) << r.dnsName;
        EXPECT_EQ(r.numPacketsSent, 0) << r.dnsName;
        EXPECT_TRUE(r.pingValues.empty()) << r.dnsName;
    }
    EXPECT_EQ(delegate_.finishes.load(), 2);
    MainQueue::sync([&] { first.clear(); });
}

TEST(ConnectionQualityScanServices, TheStandardStepIsTheServiceWithItsDefaults) {
    auto services = ScanServices::standard(Deployment::current());
    auto* quality = dynamic_cast<ConnectionQualityService*>(services.connectionQuality.get());
    ASSERT_NE(quality, nullptr);
    MainQueue::sync([&] {
        EXPECT_EQ(quality->options().overallTimeout, 90.0);
        EXPECT_EQ(quality->options().numberOfPacketsToSend, 30);
        EXPECT_EQ(quality->options().sendInterval, 1.0);
        EXPECT_EQ(quality->options().probeTimeout, 8.0);
        EXPECT_EQ(quality->fallbackHosts().size(),
                  Deployment::current().qualityFallbackHosts.size());
    });
}
