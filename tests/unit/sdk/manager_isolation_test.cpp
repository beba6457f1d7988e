// Managers side by side: each scan's failures, progress and deployment are its own.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "tests/support/fake_step.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/test_http_server.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

// Also keeps the records of scans without a backend.
class Application : public RecordingDelegate {
  public:
    void scanRecorded(const Report& record) override {
        std::lock_guard lock(recordsMutex_);
        records_.push_back(record);
    }
    void scanFinished(const std::string& reportUrl,
                      const std::optional<HLVReportPayload>& payload) override {
        RecordingDelegate::scanFinished(reportUrl, payload);
        if (throwWhenFinished) {
            threw = true;
            throw std::runtime_error("the application's report handler broke");
        }
    }
    std::vector<Report> records() const {
        std::lock_guard lock(recordsMutex_);
        return records_;
    }
    bool waitForRecord() const {
        return waitUntil([&] { return !records().empty(); }, 10s);
    }

    std::atomic<bool> throwWhenFinished{false};
    std::atomic<bool> threw{false};

  private:
    mutable std::mutex recordsMutex_;
    std::vector<Report> records_;
};

// A manager without a backend whose steps are fakes; `held` (when given) is its Lan Discovery
// step, which then ends only when told to.
struct Scanner {
    explicit Scanner(
        std::function<void(SpeedCheckDelegate&)> speedEnd =
            [](SpeedCheckDelegate& d) { d.speedCheckDidFinish({}); },
        Environment environment = Environment::none()) {
        ScanServices services = fakeSteps();
        services.speedCheck = std::make_unique<FakeStep<SpeedCheckDelegate>>(std::move(speedEnd));
        auto lanStep = std::make_unique<FakeStep<LanScanServiceDelegate>>(
            [](LanScanServiceDelegate& d) { d.lanScanServiceDidFinish({}); });
        lan = lanStep.get();
        services.lan = std::move(lanStep);
        manager = std::make_unique<HalvaneManager>(
            HalvaneConfiguration("the-key", "customer", std::move(environment)),
            std::move(services));
        manager->setDelegate(&app);
    }
    void holdLanStep() { lan->autoFinish = false; }
    bool waitUntilLanStepRuns() const {
        return app.waitFor([](const RecordingDelegate& d) {
            return !d.steps.empty() && d.steps.back() == "Working on Lan Discovery ...";
        });
    }

    Application app;
    FakeStep<LanScanServiceDelegate>* lan = nullptr;
    std::unique_ptr<HalvaneManager> manager;
};

void throwFromTheStep(SpeedCheckDelegate&) {
    throw std::runtime_error("the speed step broke");
}

}  // namespace

TEST(Managers, TwoScanOneAfterTheOtherEachWithItsOwnOutcome) {
    Scanner first;
    Scanner second;
    for (Scanner* s : {&first, &second}) {
        s->manager->start();
        // Read from this thread while the main queue writes them.
        ASSERT_TRUE(waitUntil(
            [&] {
                (void)s->manager->isScanStoped();
                return s->manager->progress() == 100.0f && !s->app.records().empty();
            },
            10s));
        EXPECT_FALSE(s->manager->isScanStoped());
    }
    for (Scanner* s : {&first, &second}) {
        EXPECT_EQ(s->app.records().size(), 1u);
        EXPECT_EQ(s->manager->progress(), 100.0f);
        s->app.read([](const RecordingDelegate& d) {
            EXPECT_EQ(d.started, 1);
            EXPECT_TRUE(d.failed.empty());
        });
    }
}

TEST(Managers, ATaskThatThrowsEndsOnlyItsOwnersScan) {
    struct Case {
        const char* why;
        std::function<void(Scanner& failing)> fail;
        bool runningScanFails;
    } cases[] = {
        {"a step's end in the other manager throws",
         [](Scanner& failing) { failing.manager->start(); }, false},
        // What threw may have left any scan waiting: every one hears it.
        {"a task of no manager throws",
         [](Scanner&) { MainQueue::post([] { throw std::runtime_error("nobody's task"); }); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Scanner running;
        Scanner failing(throwFromTheStep);
        running.holdLanStep();
        running.manager->start();
        ASSERT_TRUE(running.waitUntilLanStepRuns());

        c.fail(failing);
        if (!c.runningScanFails) {
            ASSERT_TRUE(
                failing.app.waitFor([](const RecordingDelegate& d) { return !d.failed.empty(); }));
            failing.app.read([](const RecordingDelegate& d) {
                EXPECT_EQ(d.failed[0].error.domain, "Halvane.Internal");
                EXPECT_EQ(d.failed[0].error.code, HalvaneError::kTaskFailed);
                EXPECT_NE(d.failed[0].error.localizedDescription.find("the speed step broke"),
                          std::string::npos);
            });
            EXPECT_TRUE(failing.manager->isScanStoped());
            running.lan->finish();
            ASSERT_TRUE(running.app.waitForRecord());
            running.app.read([](const RecordingDelegate& d) { EXPECT_TRUE(d.failed.empty()); });
            EXPECT_FALSE(running.manager->isScanStoped());
        } else {
            ASSERT_TRUE(
                running.app.waitFor([](const RecordingDelegate& d) { return !d.failed.empty(); }));
            EXPECT_TRUE(running.manager->isScanStoped());
            EXPECT_TRUE(running.app.records().empty());
        }
    }
}

TEST(Managers, AHandlerThatThrowsOnTheSubmissionsAnswerEndsNoOtherScan) {
    // The answer comes back from the HTTP thread: still the submitting manager's task.
    TestHttpServer backend([](const TestHttpRequest&) {
        return TestHttpResponse::text(R"({"data":"https://x/report?verification_token=t"})");
    });
    Scanner running;
    Scanner submitting([](SpeedCheckDelegate& d) { d.speedCheckDidFinish({}); },
                       Environment::custom(backend.url("/")));
    submitting.app.throwWhenFinished = true;
    running.holdLanStep();
    running.manager->start();
    ASSERT_TRUE(running.waitUntilLanStepRuns());
    submitting.manager->start();
    ASSERT_TRUE(waitUntil([&] { return submitting.app.threw.load(); }, 10s));
    MainQueue::sync([] {});  // its failure has been handled by now

    running.lan->finish();
    ASSERT_TRUE(running.app.waitForRecord());
    running.app.read([](const RecordingDelegate& d) { EXPECT_TRUE(d.failed.empty()); });
}

TEST(Managers, ADeploymentMadeCurrentAfterStartReachesOnlyTheNextScan) {
    auto answers = [](const char* address) {
        return [address](const TestHttpRequest& r) {
            if (r.target == "/ip")
                return TestHttpResponse::text(std::string(address) + "\n");
            return TestHttpResponse::text(R"({"data":"https://x/report?verification_token=t"})");
        };
    };
    TestHttpServer before(answers("203.0.113.1"));
    TestHttpServer after(answers("203.0.113.2"));
    auto deploymentOf = [](const TestHttpServer& server, const char* isp) {
        Deployment d = Deployment::builtIn();
        d.publicIpUrl = server.url("/ip");
        d.backend.testing = server.url("/");
        d.isp = isp;
        return d;
    };
    Deployment::setCurrent(deploymentOf(before, "Before"));
    Scanner scanner([](SpeedCheckDelegate& d) { d.speedCheckDidFinish({}); },
                    Environment::testing());
    scanner.holdLanStep();
    scanner.manager->start();
    ASSERT_TRUE(scanner.waitUntilLanStepRuns());
    Deployment::setCurrent(deploymentOf(after, "After"));
    scanner.lan->finish();

    auto reportsTo = [](const TestHttpServer& server) {
        std::vector<nlohmann::json> bodies;
        for (const auto& r : server.requests()) {
            if (r.target == "/api/v1/report/")
                bodies.push_back(nlohmann::json::parse(r.body));
        }
        return bodies;
    };
    ASSERT_TRUE(waitUntil([&] { return reportsTo(before).size() == 1; }, 10s));
    auto body = reportsTo(before).front();
    EXPECT_EQ(body["isp"], "Before");
    EXPECT_EQ(body["user_public_up_address"], "203.0.113.1");
    MainQueue::sync([&] { EXPECT_EQ(scanner.lan->inputs.apiBaseUrl, before.url("/api/v1")); });

    // The next scan takes the deployment current at its start.
    scanner.lan->autoFinish = true;
    scanner.manager->start();
    ASSERT_TRUE(waitUntil([&] { return reportsTo(after).size() == 1; }, 10s));
    EXPECT_EQ(reportsTo(after).front()["isp"], "After");
    EXPECT_EQ(reportsTo(after).front()["user_public_up_address"], "203.0.113.2");
    EXPECT_EQ(reportsTo(before).size(), 1u);
    Deployment::setCurrent(Deployment::builtIn());
}
