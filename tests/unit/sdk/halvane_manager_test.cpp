#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "halvane/platform/log.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "halvane/traceroute/detail/traceroute_service.hpp"
#include "tests/support/fake_step.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/scripted_trace_socket.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/utf8_cases.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

const char* kStepTexts[] = {
    "Working on Router UPNP ...",       "Working on Speed Test ...",
    "Working on Connectivity Test ...", "Working on Public IP Fetch ...",
    "Working on Traceroute ...",        "Working on Connection Quality ...",
    "Working on Lan Discovery ...",     "Working on Additional Data ...",
};

// A backend and public-IP service on loopback, and a manager whose steps are fakes.
class ScanFixture : public ::testing::Test {
  protected:
    // `realTraceroute`: this service as the traceroute step instead of a fake.
    explicit ScanFixture(
        std::unique_ptr<Service<TracerouteServiceDelegate>> realTraceroute = nullptr)
        : server_([this](const TestHttpRequest& r) { return answer(r); }) {
        Deployment deployment = Deployment::builtIn();
        deployment.publicIpUrl = server_.url("/ip");
        Deployment::setCurrent(deployment);
        ScanServices services;
        services.speedCheck = make(speed, [](SpeedCheckDelegate& d) { d.speedCheckDidFinish({}); });
        services.ssdp = make(
            ssdp, [this](SSDPClientServiceDelegate& d) { d.ssdpClientServiceDidFinish(router); });
        services.serverConnectivity =
            make(connectivity, [this](ServerConnectivityServiceDelegate& d) {
                // As the real step does: ports are checked only on the router it was given.
                ConnectivityResult result;
                if (connectivity->inputs.routerAddress)
                    result.ports = {PortCheck{.port = "53", .portStatus = true}};
                result.lookups = dnsLookups;
                d.serverConnectivityServiceDidFinish(std::move(result));
            });
        services.traceroute = make(traceroute, [this](TracerouteServiceDelegate& d) {
            d.tracerouteServiceDidFinish(traces);
        });
        if (realTraceroute)
            services.traceroute = std::move(realTraceroute);
        services.connectionQuality = make(quality, [](ConnectionQualityServiceDelegate& d) {
            d.connectionQualityServiceDidFinish({});
        });
        services.lan =
            make(lan, [this](LanScanServiceDelegate& d) { d.lanScanServiceDidFinish(lanDevices); });
        services.ssid = make(ssid, [](SSIDServiceDelegate& d) { d.ssidServiceDidFinish({}); });
        manager_ = std::make_unique<HalvaneManager>(
            HalvaneConfiguration("the-key", "customer", Environment::custom(server_.url("/"))),
            std::move(services));
        manager_->setDelegate(&delegate_);
    }
    ~ScanFixture() override { manager_.reset(); }

    template <class D>
    std::unique_ptr<Service<D>> make(FakeStep<D>*& out,
                                     std::type_identity_t<std::function<void(D&)>> notify) {
        auto step = std::make_unique<FakeStep<D>>(std::move(notify));
        out = step.get();
        return step;
    }

    TestHttpResponse answer(const TestHttpRequest& r) {
        if (r.target == "/ip") {
            if (holdPublicIp)
                return TestHttpResponse{.hang = true};
            return TestHttpResponse::text("203.0.113.7\n");
        }
        return TestHttpResponse::text(
            R"({"data":"https://x/report?verification_token=tok123&lang=en","report":{"alerts":[]}})");
    }

    std::size_t reportPosts() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests())
            n += r.target == "/api/v1/report/" ? 1 : 0;
        return n;
    }

    bool runToEnd() {
        manager_->start();
        // The request data is the last thing a submission hands over, after scanFinished.
        return delegate_.waitFor([](const RecordingDelegate& d) {
            return !d.finished.empty() && !d.requestData.empty();
        });
    }

    std::atomic<bool> holdPublicIp{false};
    // What the fake steps hand back (set before a scan starts).
    RouterFound router;
    std::vector<Trace> traces;
    std::vector<LocalDevice> lanDevices = {
        LocalDevice{.deviceIP = "10.0.0.9", .pingValues = {1.5f}}};
    std::vector<DNSLookup> dnsLookups;
    TestHttpServer server_;
    RecordingDelegate delegate_;
    FakeStep<SpeedCheckDelegate>* speed = nullptr;
    FakeStep<SSDPClientServiceDelegate>* ssdp = nullptr;
    FakeStep<ServerConnectivityServiceDelegate>* connectivity = nullptr;
    FakeStep<TracerouteServiceDelegate>* traceroute = nullptr;
    FakeStep<ConnectionQualityServiceDelegate>* quality = nullptr;
    FakeStep<LanScanServiceDelegate>* lan = nullptr;
    FakeStep<SSIDServiceDelegate>* ssid = nullptr;
    std::unique_ptr<HalvaneManager> manager_;
};

}  // namespace

TEST_F(ScanFixture, ACompleteScanRunsTheStepsInOrderAndSubmitsOnce) {
    ASSERT_TRUE(runToEnd());
    delegate_.read([&](const RecordingDelegate& d) {
        EXPECT_EQ(d.started, 1);
        EXPECT_EQ(d.steps, std::vector<std::string>(std::begin(kStepTexts), std::end(kStepTexts)));
        EXPECT_EQ(d.progress, (std::vector<float>{12.5f, 25, 37.5f, 50, 62.5f, 75, 87.5f, 100}));
        ASSERT_EQ(d.logs.size(), 10u);
        EXPECT_TRUE(std::regex_match(
            d.logs[0],
            std::regex("Router UPNP\nTest Done\nduration: [0-9]+\\.[0-9]{2}s; progress: 12\\.50")))
            << d.logs[0];
        EXPECT_TRUE(
            std::regex_match(d.logs[7], std::regex("Additional Data\nTest Done\nduration: "
                                                   "[0-9]+\\.[0-9]{2}s; progress: 100\\.00")));
        EXPECT_TRUE(std::regex_match(
            d.logs[8],
            std::regex(
                "Tests finished at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000")))
            << d.logs[8];
        EXPECT_EQ(d.logs[9], "Submitting results");
        ASSERT_EQ(d.finished.size(), 1u);
        EXPECT_EQ(d.finished[0].reportUrl,
                  server_.url("/") + "#/view-report/?verification_token=tok123");
        ASSERT_TRUE(d.finished[0].payload);
        // The default form of scanFinished(reportUrl, payload) reaches scanFinished(reportUrl).
        EXPECT_EQ(d.finishedUrls, std::vector<std::string>{d.finished[0].reportUrl});
        EXPECT_EQ(d.requestData.size(), 1u);
    });
    EXPECT_EQ(reportPosts(), 1u);
    auto post = server_.requests().back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("api-key"), "the-key");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(post.body);
    EXPECT_EQ(body["key"], "customer");
    EXPECT_EQ(body["user_public_up_address"], "203.0.113.7");
    EXPECT_EQ(body["last_known_public_ip"], "203.0.113.7");
    EXPECT_EQ(body["local_devices"][0]["device_ip"], "10.0.0.9");
    MainQueue::sync([&] { EXPECT_EQ(manager_->record().localDevices.size(), 1u); });
}

TEST_F(ScanFixture, CancelInTheMiddleOfEachStepStopsTheScanWithoutSubmitting) {
    std::vector<std::function<void(bool)>> holders = {
        [&](bool h) { ssdp->autoFinish = !h; },         [&](bool h) { speed->autoFinish = !h; },
        [&](bool h) { connectivity->autoFinish = !h; }, [&](bool h) { holdPublicIp = h; },
        [&](bool h) { traceroute->autoFinish = !h; },   [&](bool h) { quality->autoFinish = !h; },
        [&](bool h) { lan->autoFinish = !h; },          [&](bool h) { ssid->autoFinish = !h; },
    };
    std::vector<std::function<void()>> lateFinish = {
        [&] { ssdp->finish(); },         [&] { speed->finish(); },
        [&] { connectivity->finish(); }, [] {},
        [&] { traceroute->finish(); },   [&] { quality->finish(); },
        [&] { lan->finish(); },          [&] { ssid->finish(); },
    };
    for (std::size_t step = 0; step < holders.size(); ++step) {
        SCOPED_TRACE(kStepTexts[step]);
        delegate_.reset();
        holders[step](true);
        auto postsBefore = reportPosts();
        manager_->start();
        ASSERT_TRUE(delegate_.waitFor(
            [&](const RecordingDelegate& d) { return d.steps.size() == step + 1; }));
        manager_->cancel();
        lateFinish[step]();  // a step that ends after cancel() starts nothing
        std::this_thread::sleep_for(50ms);
        delegate_.read([&](const RecordingDelegate& d) {
            EXPECT_EQ(d.canceled, 1);
            ASSERT_FALSE(d.progress.empty());
            EXPECT_EQ(d.progress.back(), 0.0f);
            EXPECT_EQ(d.steps.size(), step + 1);
            EXPECT_TRUE(d.finished.empty());
        });
        EXPECT_EQ(reportPosts(), postsBefore);
        EXPECT_FALSE(manager_->progress() != 0.0f);
        holders[step](false);
    }
    // Every running step was asked to stop; the Wi-Fi step is not stopped by cancel().
    EXPECT_EQ(ssdp->stops.load(), 8);
    EXPECT_EQ(ssid->stops.load(), 0);
    // And the manager scans again afterwards.
    delegate_.reset();
    auto postsBefore = reportPosts();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(reportPosts(), postsBefore + 1);
}

// An application that cancels as soon as it hears a step begin.
class CancelOnStep : public RecordingDelegate {
  public:
    void nextScanStarted(const std::string& value) override {
        RecordingDelegate::nextScanStarted(value);
        if (onStep)
            onStep(value);
    }
    std::function<void(const std::string&)> onStep;
};

TEST_F(ScanFixture, CancelFromTheStepAnnouncementKeepsThatStepFromStarting) {
    CancelOnStep app;
    app.onStep = [&](const std::string& text) {
        if (text == "Working on Speed Test ...")
            manager_->cancel();
    };
    manager_->setDelegate(&app);
    manager_->start();
    ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return d.canceled == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(speed->starts.load(), 0) << "the speed test ran after cancel()";
    app.read([](const RecordingDelegate& d) {
        EXPECT_EQ(d.steps.size(), 2u);
        EXPECT_EQ(d.progress.back(), 0.0f);
    });
    manager_->setDelegate(&delegate_);
    ASSERT_TRUE(runToEnd());  // and the next scan runs every step
    EXPECT_EQ(speed->starts.load(), 1);
}

TEST_F(ScanFixture, AStepThatReportsItsEndWhileBeingStoppedStartsNothingMore) {
    ssdp->autoFinish = false;
    ssdp->finishOnStop = true;
    manager_->start();
    ASSERT_TRUE(delegate_.waitFor([](const RecordingDelegate& d) { return d.steps.size() == 1; }));
    manager_->cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(speed->starts.load(), 0) << "the next step started during cancel()";
    delegate_.read([](const RecordingDelegate& d) {
        EXPECT_EQ(d.steps.size(), 1u);
        EXPECT_EQ(d.canceled, 1);
        EXPECT_EQ(d.progress.back(), 0.0f);
    });
}

TEST_F(ScanFixture, EachScanStandsAloneAndStepsGetThisScansRouter) {
    // The first scan finds a router; the second, on another network, finds none.
    router = RouterFound{.address = "10.77.0.1",
                         .macAddress = "02:00:00:00:00:01",
                         .wanAddress = "198.51.100.5",
                         .model = "HV-1000",
                         .manufacturer = "Lab"};
    traces = {Trace{"first.example", {}}};
    ASSERT_TRUE(runToEnd());
    MainQueue::sync([&] {
        EXPECT_EQ(connectivity->inputs.routerAddress, "10.77.0.1");
        EXPECT_EQ(quality->inputs.routerAddress, "10.77.0.1");
        // The quality step asks the backend the manager was configured with.
        EXPECT_EQ(quality->inputs.apiKey, "the-key");
        EXPECT_EQ(quality->inputs.apiBaseUrl, server_.url("/api/v1"));
    });
    auto first = nlohmann::json::parse(server_.requests().back().body);
    ASSERT_EQ(first["port_checks"].size(), 1u);
    EXPECT_EQ(first["router_ip_address"], "10.77.0.1");
    EXPECT_EQ(first["router_mac_address"], "02:00:00:00:00:01");
    EXPECT_EQ(first["router_wan_ip_address"], "198.51.100.5");

    router = RouterFound{};
    traces = {Trace{"second.example", {}}};
    delegate_.reset();
    std::this_thread::sleep_for(1100ms);  // `start` has whole seconds
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(ssdp->starts.load(), 2);
    EXPECT_EQ(ssid->starts.load(), 2);
    MainQueue::sync([&] {
        EXPECT_FALSE(connectivity->inputs.routerAddress);
        EXPECT_FALSE(quality->inputs.routerAddress);
    });
    auto second = nlohmann::json::parse(server_.requests().back().body);
    EXPECT_NE(second["start"], first["start"]);
    EXPECT_LE(second["duration"].get<int>(), 1);
    EXPECT_TRUE(second["port_checks"].empty());
    ASSERT_EQ(second["traceroute"].size(), 1u);
    EXPECT_EQ(second["traceroute"][0]["dns_destination_ip"], "second.example");
    for (const char* field :
         {"router_ip_address", "hostname", "model", "manufacturer", "model_description",
          "friendly_name", "device_type", "router_mac_address", "router_wan_ip_address"})
        EXPECT_TRUE(second[field].is_null()) << field;
}

TEST(ReportManager, AnIncompleteChecklistLogsTheMissingServicesAndDoesNotSubmit) {
    std::vector<std::string> lines;
    auto previous =
        log::setSink([&](log::Channel, std::string_view text) { lines.emplace_back(text); });
    MainQueue::sync([&] {
        ReportManager reports;
        reports.resetCheckList();
        for (auto type : allServiceTypes) {
            if (type != ServiceType::speedCheck && type != ServiceType::ssdp)
                reports.markFinished(type);
        }
        EXPECT_FALSE(reports.checkCheckList(Report::initial()));
        reports.resetCheckList();
    });
    log::setSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              R"(checkCheckList: not submitting, missing services: ["speedCheck", "ssdp"])");
}

TEST(ReportManager, ReportUrlCarriesOnlyTheToken) {
    Deployment::setCurrent(Deployment::builtIn());
    ReportManager reports;
    reports.env = Environment::custom("https://api.example", "https://view.example/");
    EXPECT_EQ(reports.reportUrl("https://x/?verification_token=abc&lang=en&z=1"),
              "https://view.example/#/view-report/?verification_token=abc");
    EXPECT_EQ(reports.reportUrl("https://x/r?verification_token=abc"),
              "https://view.example/#/view-report/?verification_token=abc");
    EXPECT_EQ(reports.reportUrl("https://x/r?token=abc"), "https://x/r?token=abc");
    EXPECT_EQ(reports.reportUrl("verification_token="),
              "https://view.example/#/view-report/?verification_token=");
}

TEST_F(ScanFixture, NotificationsFromStepsThatAreNotRunningStartNothing) {
    // Before any scan, and from a step other than the running one: nothing moves.
    ssdp->finish();
    lan->finish();
    std::this_thread::sleep_for(50ms);
    delegate_.read([](const RecordingDelegate& d) {
        EXPECT_TRUE(d.steps.empty());
        EXPECT_TRUE(d.progress.empty());
    });
    EXPECT_EQ(speed->starts.load(), 0);
    speed->autoFinish = false;
    manager_->start();
    ASSERT_TRUE(delegate_.waitFor([](const RecordingDelegate& d) { return d.steps.size() == 2; }));
    ssdp->finish();  // router discovery ended already; the speed test is running
    traceroute->finish();
    std::this_thread::sleep_for(50ms);
    delegate_.read([](const RecordingDelegate& d) {
        EXPECT_EQ(d.steps.size(), 2u);
        EXPECT_EQ(d.progress, std::vector<float>{12.5f});
    });
    speed->autoFinish = true;
    speed->finish();
    ASSERT_TRUE(delegate_.waitFor([](const RecordingDelegate& d) { return !d.finished.empty(); }));
}

TEST_F(ScanFixture, TextsThatStepsHandOverAreValidUtf8InTheRecordAndTheBody) {
    // Device names (mDNS, vendor dictionary) through the manager's store, and reverse names
    // (resolver, hosts file) written by the connectivity step itself.
    lanDevices.clear();
    dnsLookups.clear();
    for (const auto& c : utf8Cases()) {
        lanDevices.push_back(LocalDevice{.deviceName = c.bytes, .manufacturer = c.bytes});
        dnsLookups.push_back(DNSLookup{"192.0.2.1", "lab.example", c.bytes});
    }
    ASSERT_TRUE(runToEnd());
    auto post = server_.requests().back();
    ASSERT_TRUE(isValidUtf8(post.body));
    auto body = nlohmann::json::parse(post.body);
    for (std::size_t i = 0; i < utf8Cases().size(); ++i) {
        const auto& c = utf8Cases()[i];
        SCOPED_TRACE(c.why);
        EXPECT_EQ(body["local_devices"][i]["device_name"], c.valid);
        EXPECT_EQ(body["local_devices"][i]["manufacturer"], c.valid);
        EXPECT_EQ(body["dns_lookup"][i]["reverse_dns"], c.valid);
    }
    MainQueue::sync([&] {
        EXPECT_TRUE(isValidUtf8(manager_->record().localDevices[0].deviceName.value_or("")));
    });
}

TEST(ReportManager, TheRequestKeyBecomesValidText) {
    for (const auto& c : utf8Cases()) {
        SCOPED_TRACE(c.why);
        std::optional<std::string> key;
        MainQueue::sync([&] {
            ReportManager reports;
            reports.configure(HalvaneConfiguration("api", c.bytes, Environment::staging()));
            key = reports.newRecord("").key;
        });
        EXPECT_EQ(key, c.valid);
    }
}

TEST_F(ScanFixture, TheIspComesFromTheDeployment) {
    struct Case {
        const char* why;
        std::optional<std::string> deploymentIsp;  // none: the built-in default
        std::optional<std::string> recordIsp;
    } cases[] = {
        {"default: none", std::nullopt, std::nullopt},
        {"replaced", "Lab Fibre", "Lab Fibre"},
        {"empty: none", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment deployment = Deployment::builtIn();
        deployment.publicIpUrl = server_.url("/ip");
        if (c.deploymentIsp)
            deployment.isp = *c.deploymentIsp;
        Deployment::setCurrent(deployment);
        delegate_.reset();
        ASSERT_TRUE(runToEnd());
        auto body = nlohmann::json::parse(server_.requests().back().body);
        EXPECT_EQ(
            body["isp"].is_null() ? std::nullopt : std::optional(body["isp"].get<std::string>()),
            c.recordIsp);
    }
    Deployment::setCurrent(Deployment::builtIn());
}

// An application whose delegate throws from one call.
class ThrowingDelegate : public RecordingDelegate {
  public:
    void nextScanStarted(const std::string& value) override {
        RecordingDelegate::nextScanStarted(value);
        if (value == throwOn)
            throw std::runtime_error("the application's handler broke");
    }
    std::string throwOn;
};

TEST_F(ScanFixture, AnExceptionInAMainQueueTaskFailsTheScanThroughScanFailed) {
    // Thrown inside start() (a synchronous call), and inside a step's end notification (a
    // posted task): each ends the scan as failed, never the process, and the next scan runs.
    for (const char* step : {"Working on Router UPNP ...", "Working on Public IP Fetch ..."}) {
        SCOPED_TRACE(step);
        ThrowingDelegate app;
        app.throwOn = step;
        manager_->setDelegate(&app);
        auto postsBefore = reportPosts();
        manager_->start();
        ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return !d.failed.empty(); }));
        std::this_thread::sleep_for(50ms);
        app.read([&](const RecordingDelegate& d) {
            ASSERT_EQ(d.failed.size(), 1u);
            EXPECT_EQ(d.failed[0].error.domain, "Halvane.Internal");
            EXPECT_EQ(d.failed[0].error.code, 0);
            EXPECT_NE(
                d.failed[0].error.localizedDescription.find("the application's handler broke"),
                std::string::npos);
            EXPECT_EQ(d.steps.back(), step);
            EXPECT_TRUE(d.finished.empty());
        });
        EXPECT_EQ(reportPosts(), postsBefore);
        EXPECT_EQ(manager_->progress(), 0.0f);
        manager_->setDelegate(&delegate_);
        delegate_.reset();
        ASSERT_TRUE(runToEnd());
    }
}

TEST(HalvaneError, EveryCodeAtThePublicEdgeIsFixed) {
    // The numbers applications see; changing one breaks them.
    struct Case {
        HttpErrorCode code;
        std::int64_t number;
    } cases[] = {
        {HttpErrorCode::invalidUrl, 0},
        {HttpErrorCode::unsupportedScheme, 1},
        {HttpErrorCode::cancelled, 2},
        {HttpErrorCode::timedOut, 3},
        {HttpErrorCode::cannotResolveHost, 4},
        {HttpErrorCode::cannotConnect, 5},
        {HttpErrorCode::tls, 6},
        {HttpErrorCode::bodyTooLarge, 7},
        {HttpErrorCode::statusUnacceptable, 8},
        {HttpErrorCode::emptyBody, 9},
        {HttpErrorCode::transport, 10},
    };
    for (const auto& c : cases) {
        auto error = HalvaneError::http(HttpError{c.code, "why"});
        EXPECT_EQ(error, (HalvaneError{"Halvane.HTTP", c.number, "why"})) << describe(c.code);
    }
    EXPECT_EQ(HalvaneError::kDecodingDomain, "Halvane.Decoding");
    EXPECT_EQ(HalvaneError::kAnswerUnreadable, 0);
    EXPECT_EQ(HalvaneError::kInternalDomain, "Halvane.Internal");
    EXPECT_EQ(HalvaneError::kTaskFailed, 0);
}

namespace {

// The traceroute step for real, on engines whose ICMP socket cannot be opened.
std::unique_ptr<Service<TracerouteServiceDelegate>> tracerouteWithoutICMP() {
    auto log = std::make_shared<TraceSocketLog>();
    auto script = std::make_shared<TraceScript>();
    script->openError = EPERM;
    return std::make_unique<TracerouteService>(
        TracerouteService::Options{{"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        [log, script](const std::string&) {
            auto tracer = PhoneTraceRoute::init();
            tracer->socketFactory = ScriptedTraceSocket::factory(script, log);
            return tracer;
        });
}

class ScanWithoutICMP : public ScanFixture {
  protected:
    ScanWithoutICMP() : ScanFixture(tracerouteWithoutICMP()) {}
};

}  // namespace

// From the engine that cannot open its socket, through its step, to the application: told once,
// as what it is and what to change, and the scan goes on to its report.
TEST_F(ScanWithoutICMP, AStepWhoseEnginesHaveNoICMPSocketTellsTheApplicationOnce) {
    LogCapture log;
    ASSERT_TRUE(runToEnd());
    const std::string why =
        "cannot open an ICMP socket: Operation not permitted (ping sockets need a group in "
        "net.ipv4.ping_group_range, raw sockets need CAP_NET_RAW)";
    auto failures = delegate_.read([](const RecordingDelegate& d) { return d.serviceFailures; });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, "traceroute");
    EXPECT_EQ(failures[0].second, (HalvaneError{"NSPOSIXErrorDomain", EPERM, why}));
    EXPECT_EQ(delegate_.read([](const RecordingDelegate& d) { return d.steps.size(); }), 8u);
    EXPECT_EQ(log.count("traceroute: " + why), 1);
    EXPECT_EQ(reportPosts(), 1u);
}
