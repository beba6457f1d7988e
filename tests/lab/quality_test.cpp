// Connection quality against the lab's hosts: web servers of the test's own on port 80 of the
// delayed, lossy and silent nodes (made inside their namespaces), real echoes, and the lab's
// backend for the host list. Counts and intervals are lowered where the check allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "halvane/platform/main_queue.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/quality/detail/quality_host.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/environment.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/lab_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestHttpServer;

namespace {

std::string prefix() {
    const char* p = std::getenv("HALVANE_LAB_PREFIX");
    return p != nullptr && *p != '\0' ? p : "hv";
}

// An HTTP server on port 80 of a lab node, listening inside that node's namespace.
std::unique_ptr<TestHttpServer> webServer(const std::string& node, TestHttpResponse answer) {
    std::unique_ptr<TestHttpServer> server;
    std::thread([&] {
        test::NetnsScope scope(prefix() + "-" + node);
        if (scope.entered())
            server = std::make_unique<TestHttpServer>(
                [answer](const TestHttpRequest&) { return answer; }, lab::ipv4(node), 80);
    }).join();
    return server;
}

struct Finished {
    std::atomic<int> pings{0};
};

// Probes the host, then pings it if reachable; waits (bounded) for each phase.
void probeAndPing(const std::shared_ptr<QualityHost>& host, Finished& finished,
                  std::chrono::seconds deadline = 30s) {
    std::atomic<int> probes{0};
    MainQueue::sync([&] {
        host->completion = [&](const std::shared_ptr<QualityHost>&) { ++probes; };
        host->checkHost();
    });
    ASSERT_TRUE(test::waitUntil([&] { return probes.load() == 1; }, 20s));
    MainQueue::sync([&] {
        host->pingCompletion = [&](const std::string&) { ++finished.pings; };
        host->startPing();
    });
    bool reachable = false;
    MainQueue::sync([&] { reachable = host->reachable; });
    if (reachable) {
        ASSERT_TRUE(test::waitUntil([&] { return finished.pings.load() == 1; }, deadline));
    }
}

QualityResult resultOf(const std::shared_ptr<QualityHost>& host) {
    QualityResult r;
    MainQueue::sync([&] { r = host->qualityResult(); });
    return r;
}

float median(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class QualityLab : public testing::Test {
  protected:
    void SetUp() override { Deployment::setCurrent(lab::deployment()); }
    void TearDown() override {
        MainQueue::sync([&] { hosts_.clear(); });
        Deployment::setCurrent(Deployment::builtIn());
    }
    std::shared_ptr<QualityHost> host(const std::string& node, std::int64_t packets,
                                      std::chrono::milliseconds interval) {
        auto h = QualityHost::create(lab::ipv4(node), node, "http");
        h->setNumberOfPacketsToSend(packets);
        h->sendInterval = interval;
        h->probeTimeout = 3s;
        hosts_.push_back(h);
        return h;
    }
    std::vector<std::shared_ptr<QualityHost>> hosts_;
};

}  // namespace

TEST_F(QualityLab, AHostAnsweringEveryEchoGivesThirtyValuesWithItsDelay) {
    auto server = webServer("delayed", TestHttpResponse::text("", 404));
    ASSERT_NE(server, nullptr);
    const float delay = static_cast<float>(lab::number("DELAYED_DELAY_MS"));
    // The real count; the interval leaves each reply time to come before the next request.
    auto h = host("delayed", 30, 60ms);
    Finished finished;
    ASSERT_NO_FATAL_FAILURE(probeAndPing(h, finished));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished.pings.load(), 1);
    QualityResult r = resultOf(h);
    EXPECT_EQ(r.dnsName, "delayed");
    EXPECT_EQ(r.dnsIP, lab::ipv4("delayed"));
    EXPECT_EQ(r.numPacketsSent, 30);
    EXPECT_EQ(r.packetsDropped, 0);
    ASSERT_EQ(r.pingValues.size(), 30u);
    MainQueue::sync([&] { EXPECT_EQ(h->sentPacketCount(), 30); });
    for (float v : r.pingValues) {
        EXPECT_GE(v, delay - 0.01f);
        EXPECT_LT(v, delay + 1000);
    }
    EXPECT_LT(median(r.pingValues), delay + 15) << ::testing::PrintToString(r.pingValues);
    EXPECT_EQ(server->requests().at(0).method, "HEAD");
}

TEST_F(QualityLab, ARepliesAfterTheNextRequestIsTimedFromItsOwnRequest) {
    auto server = webServer("delayed", TestHttpResponse::text("", 200));
    ASSERT_NE(server, nullptr);
    const float delay = static_cast<float>(lab::number("DELAYED_DELAY_MS"));
    // Requests every 5 ms to a host that answers after 20: every reply comes after later
    // requests went out. Timed from the latest request, each would look shorter than the delay.
    auto h = host("delayed", 30, 5ms);
    Finished finished;
    ASSERT_NO_FATAL_FAILURE(probeAndPing(h, finished));
    QualityResult r = resultOf(h);
    // The last requests' replies come after the phase ended.
    ASSERT_GE(r.pingValues.size(), 15u);
    EXPECT_EQ(r.packetsDropped, 30 - static_cast<std::int64_t>(r.pingValues.size()));
    for (float v : r.pingValues)
        EXPECT_GE(v, delay - 0.01f);
}

TEST_F(QualityLab, ALossyHostsCountsAgreeWithTheRepliesThatCame) {
    auto server = webServer("lossy", TestHttpResponse::text("", 500));
    ASSERT_NE(server, nullptr);
    // 20 % loss: at least one of 40 requests is lost but for a chance of 0.8^40 (about 1e-4).
    auto h = host("lossy", 40, 25ms);
    Finished finished;
    ASSERT_NO_FATAL_FAILURE(probeAndPing(h, finished));
    QualityResult r = resultOf(h);
    MainQueue::sync([&] { EXPECT_EQ(h->sentPacketCount(), 40); });
    EXPECT_EQ(r.numPacketsSent, 40);
    EXPECT_EQ(r.packetsDropped, 40 - static_cast<std::int64_t>(r.pingValues.size()));
    EXPECT_GT(r.packetsDropped, 0);
    EXPECT_GE(r.pingValues.size(), 15u);
    for (float v : r.pingValues)
        EXPECT_LT(v, 1000.0f);
}

TEST_F(QualityLab, AHostWithoutAWebServerIsNeverPingedAndSaysSoNotALoss) {
    // `live` answers echo, but nothing listens on its port 80.
    auto h = host("live", 30, 10ms);
    Finished finished;
    ASSERT_NO_FATAL_FAILURE(probeAndPing(h, finished));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(finished.pings.load(), 0);
    MainQueue::sync([&] {
        EXPECT_FALSE(h->reachable);
        EXPECT_EQ(h->series, nullptr);
        // Why the probe got no HTTP answer, for the log.
        EXPECT_FALSE(h->probeOutcome.empty());
        EXPECT_NE(h->probeOutcome.rfind("HTTP ", 0), 0u) << h->probeOutcome;
    });
    // No echo request left: 0 sent and 0 dropped, not 30 of 30 lost.
    EXPECT_EQ(resultOf(h), (QualityResult{"live", lab::ipv4("live"), 0, 0, {}, "no web answer"}));
}

TEST_F(QualityLab, AHeadThatNeverAnswersIsUnreachableAfterTheProbeTimeOut) {
    TestHttpResponse hang;
    hang.hang = true;
    auto server = webServer("silent", hang);
    ASSERT_NE(server, nullptr);
    auto h = host("silent", 30, 10ms);
    h->probeTimeout = 1500ms;
    std::atomic<int> probes{0};
    auto began = std::chrono::steady_clock::now();
    MainQueue::sync([&] {
        h->completion = [&](const std::shared_ptr<QualityHost>&) { ++probes; };
        h->checkHost();
    });
    ASSERT_TRUE(test::waitUntil([&] { return probes.load() == 1; }, 20s));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1490ms);
    EXPECT_EQ(server->requests().size(), 1u);  // it arrived; it was never answered
    MainQueue::sync([&] { EXPECT_FALSE(h->reachable); });
}

namespace {

class Delegate : public ConnectionQualityServiceDelegate {
  public:
    void connectionQualityServiceDidFinish(std::vector<QualityResult> given) override {
        finishedAt = std::chrono::steady_clock::now();
        results = std::move(given);
        ++finishes;
    }
    std::atomic<int> finishes{0};
    std::vector<QualityResult> results;  // main queue
    std::chrono::steady_clock::time_point finishedAt;
};

class QualityServiceLab : public testing::Test {
  protected:
    void SetUp() override { inputs_.routerAddress = lab::ipv4("router"); }
    // The lab's fallback hosts, short ping runs, and the given watchdog.
    void build(double overallTimeout) {
        ConnectionQualityService::Options options;
        for (const DeploymentHost& h : lab::deployment().qualityFallbackHosts)
            options.fallbackHosts.push_back({h.name, h.host, h.scheme});
        options.overallTimeout = overallTimeout;
        options.numberOfPacketsToSend = 10;
        options.sendInterval = 0.05;
        options.probeTimeout = 3;
        service_ = std::make_unique<ConnectionQualityService>(options);
        service_->setDelegate(&delegate_);
    }
    void TearDown() override { service_.reset(); }
    std::map<std::string, QualityResult> run() {
        auto began = std::chrono::steady_clock::now();
        service_->start(inputs_);
        EXPECT_TRUE(test::waitUntil([&] { return delegate_.finishes.load() == 1; }, 60s));
        took_ = delegate_.finishedAt - began;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(delegate_.finishes.load(), 1);
        std::map<std::string, QualityResult> byName;
        MainQueue::sync([&] {
            for (const auto& r : delegate_.results)
                byName[r.dnsName] = r;
            count_ = delegate_.results.size();
        });
        return byName;
    }

    Delegate delegate_;
    StepInputs inputs_;  // this scan's router, as the manager hands it over
    std::unique_ptr<ConnectionQualityService> service_;
    std::chrono::steady_clock::duration took_{};
    std::size_t count_ = 0;
};

}  // namespace

TEST_F(QualityServiceLab, TheFallbackHostsAndTheRouterAreProbedAndTheReachableOnesPinged) {
    auto delayed = webServer("delayed", TestHttpResponse::text("", 404));
    auto lossy = webServer("lossy", TestHttpResponse::text("", 200));
    ASSERT_TRUE(delayed && lossy);
    build(30);
    auto results = run();
    // Ended by its last ping phase, not by the watchdog.
    EXPECT_LT(took_, 25s);
    EXPECT_EQ(count_, 7u);  // six fallback hosts and the router
    const float delay = static_cast<float>(lab::number("DELAYED_DELAY_MS"));
    ASSERT_TRUE(results.count("delayed"));
    EXPECT_EQ(results["delayed"].pingValues.size(), 10u);
    EXPECT_EQ(results["delayed"].packetsDropped, 0);
    EXPECT_LT(median(results["delayed"].pingValues), delay + 15);
    ASSERT_TRUE(results.count("lossy"));
    EXPECT_EQ(results["lossy"].packetsDropped,
              10 - static_cast<std::int64_t>(results["lossy"].pingValues.size()));
    for (const char* node : {"live", "silent", "far", "router"}) {
        SCOPED_TRACE(node);
        ASSERT_TRUE(results.count(node));
        // Fallback hosts are names here: the first address the resolver gives, of either family.
        const QualityResult& r = results[node];
        EXPECT_TRUE(r.dnsIP == lab::ipv4(node) || r.dnsIP == lab::ipv6(node)) << r.dnsIP;
        // No web server: not pinged, so nothing sent and nothing lost, and the record says why.
        EXPECT_EQ(r, (QualityResult{node, r.dnsIP, 0, 0, {}, "no web answer"}));
    }
    ASSERT_TRUE(results.count("Others"));
    EXPECT_EQ(results["Others"],
              (QualityResult{"Others", lab::ipv4("router"), 0, 0, {}, "no web answer"}));
}

TEST_F(QualityServiceLab, TheBackendsHostListWithNoReachableHostEndsWithItsLastProbe) {
    test::TempDir dir;
    test::writeFile(dir / "dns.json", "[{\"dns_name\": \"Lab Delayed\", \"dns_ip\": \"" +
                                          lab::ipv4("delayed") +
                                          "\"}, {\"dns_name\": \"Lab Broken\"}]");
    test::LabBackendOptions options;
    options.dnsConfig = dir / "dns.json";
    test::LabBackend backend(std::filesystem::path(HALVANE_SOURCE_DIR) / "tests/lab/backend.py",
                             dir / "store", options);
    ASSERT_EQ(backend.error(), "");
    // The backend's hosts are probed over https: the delayed node serves nothing on 443.
    inputs_.apiKey = "lab-api-key";
    inputs_.apiBaseUrl = apiBaseUrl(Environment::custom(backend.baseUrl()));
    // The real watchdog: no host is pinged, so the step must not wait for it.
    build(90);
    test::LogCapture log;
    auto results = run();
    std::printf("quality step with no host passing HEAD: %.2f s (watchdog 90 s)\n",
                std::chrono::duration<double>(took_).count());
    EXPECT_LT(took_, 30s);
    EXPECT_EQ(count_, 2u);
    EXPECT_EQ(results["Lab Delayed"],
              (QualityResult{"Lab Delayed", lab::ipv4("delayed"), 0, 0, {}, "no web answer"}));
    EXPECT_EQ(results["Others"],
              (QualityResult{"Others", lab::ipv4("router"), 0, 0, {}, "no web answer"}));
    EXPECT_TRUE(log.containsPrefix("not pinging " + lab::ipv4("delayed") + ": HEAD https://" +
                                   lab::ipv4("delayed") + " got no HTTP answer ("))
        << ::testing::PrintToString(log.lines());
}
