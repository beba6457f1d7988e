// The speed check: its arithmetic, its means, and the step against the local ndt7 server, alone
// and inside a scan.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "halvane/device/speed_check.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "tests/support/fake_step.hpp"
#include "tests/support/ndt7_fixture.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

Ndt7Measurement measured(std::optional<std::int64_t> bytes, std::optional<std::int64_t> elapsedUs) {
    Ndt7Measurement m;
    m.appInfo = Ndt7AppInfo{elapsedUs, bytes};
    return m;
}

}  // namespace

TEST(SpeedCheckSample, IsTheExactRateRoundedToOneDecimal) {
    struct Case {
        std::int64_t bytes;
        std::int64_t elapsedUs;
        std::optional<double> sample;
    };
    const Case cases[] = {
        {12'500'000, 2'000'000, 50.0},
        {12'500'000, 2'999'999, 33.3},        // whole seconds would say 50.0
        {12'500'000, 999'999, std::nullopt},  // the first second does not count
        {12'500'000, 1'000'000, 100.0},
        {3'999'999, 1'900'000, 16.8},  // whole seconds and megabits would say 31.0
        {6'250, 1'000'000, 0.1},       // 0.05 Mbit/s: halves round away from zero
        {18'750, 1'000'000, 0.2},      // 0.15
        {18'749, 1'000'000, 0.1},      // 0.149992
        {0, 5'000'000, 0.0},
        {-1, 5'000'000, std::nullopt},
        {125'000'000'000, 10'000'000, 100'000.0},
    };
    for (const auto& c : cases) {
        auto sample = speedCheckSample(Ndt7Origin::client, measured(c.bytes, c.elapsedUs));
        EXPECT_EQ(sample, c.sample) << c.bytes << " bytes after " << c.elapsedUs << " us";
    }
}

TEST(SpeedCheckSample, CountsOnlyTheClientsCompleteMeasurements) {
    EXPECT_FALSE(speedCheckSample(Ndt7Origin::server, measured(12'500'000, 2'000'000)));
    EXPECT_FALSE(speedCheckSample(Ndt7Origin::client, measured(std::nullopt, 2'000'000)));
    EXPECT_FALSE(speedCheckSample(Ndt7Origin::client, measured(12'500'000, std::nullopt)));
    EXPECT_FALSE(speedCheckSample(Ndt7Origin::client, Ndt7Measurement{}));
}

TEST(SpeedCheck, KeepsARunningMeanPerDirection) {
    SpeedCheck check;
    MainQueue::sync([&] {
        check.measurement(Ndt7Origin::client, Ndt7TestKind::download,
                          measured(1'250'000, 1'000'000));
        EXPECT_EQ(check.averageDownloadResult(), 10.0);
        check.measurement(Ndt7Origin::client, Ndt7TestKind::download,
                          measured(5'000'000, 2'000'000));
        // Not counted: the server's view, the first second.
        check.measurement(Ndt7Origin::server, Ndt7TestKind::download,
                          measured(9'000'000, 2'000'000));
        check.measurement(Ndt7Origin::client, Ndt7TestKind::download, measured(1'000'000, 500'000));
        check.measurement(Ndt7Origin::client, Ndt7TestKind::upload, measured(625'000, 1'000'000));
        check.measurement(Ndt7Origin::client, Ndt7TestKind::upload, measured(1'250'000, 1'000'000));
        check.measurement(Ndt7Origin::client, Ndt7TestKind::upload, measured(2'500'000, 1'000'000));
    });
    EXPECT_EQ(check.downloadResult(), (std::vector<double>{10.0, 20.0}));
    EXPECT_EQ(check.averageDownloadResult(), 15.0);
    EXPECT_EQ(check.uploadResult(), (std::vector<double>{5.0, 10.0, 20.0}));
    EXPECT_NEAR(check.averageUploadResult(), 35.0 / 3, 1e-12);
}

namespace {

class CountingDelegate : public SpeedCheckDelegate {
  public:
    void speedCheckDidFinish(SpeedResult given) override {
        EXPECT_TRUE(MainQueue::isCurrent());
        result = std::move(given);
        ++finished;
    }
    // The last result handed over (main queue).
    SpeedResult reported() {
        SpeedResult copy;
        MainQueue::sync([&] { copy = result; });
        return copy;
    }
    std::atomic<int> finished{0};
    SpeedResult result;
};

class SpeedCheckStep : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = &test::Ndt7ServerFixture::shared();
        ASSERT_TRUE(server_->startError().empty()) << server_->startError();
    }

    static Ndt7Settings settings(std::string_view scenario) {
        Ndt7Settings settings = server_->shortSettings(scenario, 1s);
        settings.caBundle = server_->caFile();
        return settings;
    }

    static test::Ndt7ServerFixture* server_;
};

test::Ndt7ServerFixture* SpeedCheckStep::server_ = nullptr;

}  // namespace

TEST_F(SpeedCheckStep, ACompletedTestHandsOverItsSpeedsAndEndsTheStep) {
    CountingDelegate delegate;
    auto check = std::make_unique<SpeedCheck>(settings("ok"));
    check->setDelegate(&delegate);
    MainQueue::sync([&] { check->start({}); });
    ASSERT_TRUE(test::waitUntil([&] { return delegate.finished.load() > 0; }, 20s));

    SpeedResult expected;
    MainQueue::sync([&] {
        expected = {check->averageDownloadResult(), check->averageUploadResult(),
                    check->downloadResult(),        check->uploadResult(),
                    check->latency().idleMs(),      check->latency().download(),
                    check->latency().upload()};
    });
    EXPECT_EQ(delegate.reported(), expected);
    // 1.5 s per direction and ticks every 250 ms: the samples from 1 s on.
    EXPECT_GE(expected.downSegments.size(), 1u);
    EXPECT_GE(expected.upSegments.size(), 1u);
    EXPECT_GT(*expected.down, 0.0);
    EXPECT_GT(*expected.up, 0.0);
    // The stand-in's TCPInfo carries no RTT: the download's latency is not measured (absent,
    // never 0). The upload's and the idle round trip come from our own socket.
    EXPECT_FALSE(expected.latencyDownload);
    ASSERT_TRUE(expected.latencyUpload && expected.latencyIdleMs);
    EXPECT_GT(expected.latencyUpload->medianMs, 0.0);
    EXPECT_GE(expected.latencyUpload->samples, 3u);
    EXPECT_LE(*expected.latencyIdleMs, expected.latencyUpload->medianMs);
    // No router was found: its round trip is not measured.
    auto reported = delegate.reported();
    EXPECT_FALSE(reported.gatewayLatencyIdleMs);
    EXPECT_FALSE(reported.gatewayLatencyDownload);
    EXPECT_FALSE(reported.gatewayLatencyUpload);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate.finished.load(), 1);
    MainQueue::sync([&] { check.reset(); });
}

// Loopback as the router. Where this process may not open an ICMP socket, the step says so and
// leaves the router's figures out; the test still runs either way.
TEST_F(SpeedCheckStep, TheRouterIsPingedBesideTheTest) {
    CountingDelegate delegate;
    auto check = std::make_unique<SpeedCheck>(settings("ok"));
    check->setDelegate(&delegate);
    std::vector<std::string> failures;  // main queue
    check->setFailureHandler(
        [&failures](const Error&, const std::string& text) { failures.push_back(text); });
    StepInputs inputs;
    inputs.routerAddress = "127.0.0.1";
    MainQueue::sync([&] { check->start(inputs); });
    ASSERT_TRUE(test::waitUntil([&] { return delegate.finished.load() > 0; }, 20s));
    auto result = delegate.reported();
    EXPECT_TRUE(result.down && result.up);
    MainQueue::sync([&] {
        if (!failures.empty()) {
            EXPECT_NE(failures[0].find("the router's latency under load was not measured"),
                      std::string::npos)
                << failures[0];
            EXPECT_FALSE(result.gatewayLatencyIdleMs || result.gatewayLatencyDownload ||
                         result.gatewayLatencyUpload);
            return;
        }
        // Five requests a second through 1.5 s per direction, and the idle sample before.
        ASSERT_TRUE(result.gatewayLatencyIdleMs && result.gatewayLatencyDownload &&
                    result.gatewayLatencyUpload);
        EXPECT_GE(result.gatewayLatencyDownload->samples, 4u);
        EXPECT_GE(result.gatewayLatencyUpload->samples, 4u);
        EXPECT_LE(*result.gatewayLatencyIdleMs, result.gatewayLatencyDownload->p90Ms);
        EXPECT_LT(result.gatewayLatencyDownload->medianMs, 1000.0) << "loopback, not a second";
    });
    MainQueue::sync([&] { check.reset(); });
}

TEST_F(SpeedCheckStep, AFailedTestGivesNoSpeedAndTheScanGoesOn) {
    for (const char* scenario : {"reject", "stall", "empty"}) {
        CountingDelegate delegate;
        auto check = std::make_unique<SpeedCheck>(settings(scenario));
        check->setDelegate(&delegate);
        MainQueue::sync([&] { check->start({}); });
        ASSERT_TRUE(test::waitUntil([&] { return delegate.finished.load() > 0; }, 10s)) << scenario;
        EXPECT_EQ(delegate.reported(), SpeedResult{}) << scenario;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(delegate.finished.load(), 1) << scenario;
        MainQueue::sync([&] { check.reset(); });
    }
}

TEST_F(SpeedCheckStep, StopMidTestChangesNothingAndSaysNothing) {
    CountingDelegate delegate;
    auto check = std::make_unique<SpeedCheck>(settings("ok"));
    check->setDelegate(&delegate);
    MainQueue::sync([&] { check->start({}); });
    // Wait until the download is well under way: the first counted sample.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            bool counted = false;
            MainQueue::sync([&] { counted = !check->downloadResult().empty(); });
            return counted;
        },
        10s));
    MainQueue::sync([&] {
        check->stop();
        EXPECT_EQ(check->ndt7Test(), nullptr);
    });
    std::this_thread::sleep_for(2500ms);  // past where the test would have ended
    EXPECT_EQ(delegate.finished.load(), 0);
    MainQueue::sync([&] { check.reset(); });
}

TEST_F(SpeedCheckStep, ANewScanReportsOnlyItsOwnSamples) {
    CountingDelegate delegate;
    auto check = std::make_unique<SpeedCheck>(settings("ok"));
    check->setDelegate(&delegate);
    MainQueue::sync([&] {
        check->measurement(Ndt7Origin::client, Ndt7TestKind::download,
                           measured(1'000'000'000, 1'000'000));  // 8000 Mbit/s, an old scan's
    });
    MainQueue::sync([&] { check->start({}); });
    ASSERT_TRUE(test::waitUntil([&] { return delegate.finished.load() > 0; }, 20s));
    auto fields = delegate.reported();
    ASSERT_FALSE(fields.downSegments.empty());
    for (double s : fields.downSegments)
        EXPECT_NE(s, 8000.0);
    MainQueue::sync([&] { check.reset(); });
}

namespace {

// A scan whose other steps are fakes, with the real speed check against the lab server.
class ScanWithSpeedCheck : public SpeedCheckStep {
  protected:
    void SetUp() override {
        SpeedCheckStep::SetUp();
        backend_ = std::make_unique<test::TestHttpServer>([](const test::TestHttpRequest& r) {
            if (r.target == "/ip")
                return test::TestHttpResponse::text("203.0.113.7\n");
            return test::TestHttpResponse::text(
                R"({"data":"https://x/report?verification_token=tok&lang=en","report":{}})");
        });
        Deployment lab = Deployment::current();
        lab.publicIpUrl = backend_->url("/ip");
        Deployment::setCurrent(lab);

        ScanServices services = test::fakeSteps();
        auto speed = std::make_unique<SpeedCheck>(settings("ok"));
        speed_ = speed.get();
        services.speedCheck = std::move(speed);
        connectivity_ = dynamic_cast<test::FakeStep<ServerConnectivityServiceDelegate>*>(
            services.serverConnectivity.get());
        manager_ = std::make_unique<HalvaneManager>(
            HalvaneConfiguration("key", "customer", Environment::custom(backend_->url("/"))),
            std::move(services));
        manager_->setDelegate(&delegate_);
    }
    void TearDown() override {
        manager_.reset();
        backend_.reset();
    }

    std::unique_ptr<test::TestHttpServer> backend_;
    test::RecordingDelegate delegate_;
    SpeedCheck* speed_ = nullptr;
    test::FakeStep<ServerConnectivityServiceDelegate>* connectivity_ = nullptr;
    std::unique_ptr<HalvaneManager> manager_;
};

}  // namespace

TEST_F(ScanWithSpeedCheck, TheSubmittedReportCarriesTheMeasuredSpeeds) {
    manager_->start();
    ASSERT_TRUE(delegate_.waitFor([](const auto& d) { return !d.finished.empty(); }, 30s));
    std::optional<nlohmann::json> posted;
    for (const auto& r : backend_->requests())
        if (r.method == "POST")
            posted = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(posted && posted->is_object());
    ASSERT_TRUE((*posted)["network_speed_down"].is_number()) << posted->dump();
    EXPECT_GT((*posted)["network_speed_down"].get<double>(), 0.0);
    EXPECT_GT((*posted)["network_speed_up"].get<double>(), 0.0);
    EXPECT_FALSE((*posted)["network_speed_down_segments"].empty());
    EXPECT_FALSE((*posted)["network_speed_up_segments"].empty());
    // Latency under load: measured keys are numbers, the unmeasured download's are left out.
    EXPECT_TRUE((*posted)["latency_idle_ms"].is_number());
    EXPECT_TRUE((*posted)["latency_upload_median_ms"].is_number());
    EXPECT_TRUE((*posted)["latency_upload_p90_ms"].is_number());
    EXPECT_FALSE(posted->contains("latency_download_median_ms"));
    EXPECT_FALSE(posted->contains("latency_download_p90_ms"));
}

TEST_F(ScanWithSpeedCheck, CancelReachesIntoARunningSpeedTest) {
    manager_->start();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            bool running = false;
            MainQueue::sync([&] { running = speed_->ndt7Test() != nullptr; });
            return running;
        },
        10s));
    std::this_thread::sleep_for(500ms);
    manager_->cancel();
    MainQueue::sync([&] { EXPECT_EQ(speed_->ndt7Test(), nullptr); });
    std::this_thread::sleep_for(3s);  // past where the speed test would have ended
    EXPECT_EQ(connectivity_->starts.load(), 0) << "the scan went on after cancel";
    delegate_.read([](const auto& d) {
        EXPECT_EQ(d.canceled, 1);
        EXPECT_TRUE(d.finished.empty());
    });
}
