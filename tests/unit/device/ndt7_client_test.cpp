// The ndt7 client against the local ndt7 server and Locate stand-in (tests/support/ndt7_server.py,
// an independent implementation on python3-websockets), on loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "halvane/device/ndt7_client.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "tests/support/ndt7_fixture.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Recorded {
    Ndt7Origin origin;
    Ndt7TestKind kind;
    Ndt7Measurement measurement;
};

// Records what the test delivers; runs on the main queue only.
class Recorder : public Ndt7ClientInteraction {
  public:
    void test(Ndt7TestKind kind, bool running) override {
        offQueue_ |= !MainQueue::isCurrent();
        running_.push_back({kind, running});
    }
    void measurement(Ndt7Origin origin, Ndt7TestKind kind, const Ndt7Measurement& m) override {
        offQueue_ |= !MainQueue::isCurrent();
        measurements_.push_back({origin, kind, m});
    }
    void error(Ndt7TestKind, const Ndt7Error& e) override {
        errors_.push_back(e.localizedDescription);
    }

    std::vector<Recorded> measurements(Ndt7Origin origin, Ndt7TestKind kind) const {
        std::vector<Recorded> out;
        MainQueue::sync([&] {
            for (const auto& r : measurements_)
                if (r.origin == origin && r.kind == kind)
                    out.push_back(r);
        });
        return out;
    }
    std::size_t count() const {
        std::size_t n = 0;
        MainQueue::sync([&] { n = measurements_.size(); });
        return n;
    }
    std::vector<std::pair<Ndt7TestKind, bool>> running() const {
        std::vector<std::pair<Ndt7TestKind, bool>> out;
        MainQueue::sync([&] { out = running_; });
        return out;
    }
    bool offQueue() const {
        bool off = false;
        MainQueue::sync([&] { off = offQueue_; });
        return off;
    }

  private:
    std::vector<Recorded> measurements_;
    std::vector<std::pair<Ndt7TestKind, bool>> running_;
    std::vector<std::string> errors_;
    bool offQueue_ = false;
};

// One test run on the main queue: the completion's calls are counted, the first one kept.
struct Outcome {
    std::atomic<int> calls{0};
    std::promise<std::optional<Ndt7Error>> promise;
    std::future<std::optional<Ndt7Error>> future = promise.get_future();

    Ndt7Client::Completion completion() {
        return [this](std::optional<Ndt7Error> error) {
            EXPECT_TRUE(MainQueue::isCurrent());
            if (calls.fetch_add(1) == 0)
                promise.set_value(std::move(error));
        };
    }
    // The completion's error; fails the test instead of hanging when it never comes.
    std::optional<Ndt7Error> wait(std::chrono::seconds deadline = 30s) {
        if (future.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the test did not complete within " << deadline.count() << " s";
            return Ndt7Error{Ndt7ErrorCode::transferFailed, "no completion"};
        }
        return future.get();
    }
};

std::string describe(const std::optional<Ndt7Error>& error) {
    return error ? error->localizedDescription : "no error";
}

class Ndt7ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = &test::Ndt7ServerFixture::shared();
        ASSERT_TRUE(server_->startError().empty()) << server_->startError();
        server_->clearEvents();
    }

    static Ndt7Settings shortSettings(std::string_view scenario) {
        return server_->shortSettings(scenario, 3s);
    }

    // Runs one test to its end on the main queue and returns the completion's error.
    static std::optional<Ndt7Error> runTest(const Ndt7Settings& settings, Recorder& recorder,
                                            bool download, bool upload) {
        Outcome outcome;
        std::unique_ptr<Ndt7Client> test;
        MainQueue::sync([&] {
            test = std::make_unique<Ndt7Client>(settings);
            test->setDelegate(&recorder);
            test->startTest(download, upload, outcome.completion());
        });
        auto error = outcome.wait();
        MainQueue::sync([&] { test.reset(); });
        EXPECT_EQ(outcome.calls.load(), 1);
        return error;
    }

    static std::optional<json> session(std::string_view kind, std::string_view test) {
        return server_->waitForEvent(
            [&](const json& e) {
                return e.value("event", "") == "session" && e.value("kind", "") == kind &&
                       e.value("test", "") == test;
            },
            10s);
    }

    static test::Ndt7ServerFixture* server_;
};

test::Ndt7ServerFixture* Ndt7ClientTest::server_ = nullptr;

// Client measurements of one direction: every 250 ms, elapsed and bytes never going back.
void expectClientSeries(const std::vector<Recorded>& series, const char* what) {
    ASSERT_GE(series.size(), 3u) << what;
    std::int64_t lastElapsed = 0;
    std::int64_t lastBytes = 0;
    for (const auto& r : series) {
        ASSERT_TRUE(r.measurement.appInfo) << what;
        ASSERT_TRUE(r.measurement.appInfo->elapsedTime && r.measurement.appInfo->numBytes) << what;
        EXPECT_GT(*r.measurement.appInfo->elapsedTime, lastElapsed) << what;
        EXPECT_GE(*r.measurement.appInfo->numBytes, lastBytes) << what;
        lastElapsed = *r.measurement.appInfo->elapsedTime;
        lastBytes = *r.measurement.appInfo->numBytes;
        EXPECT_EQ(r.measurement.origin, Ndt7Origin::client);
    }
    EXPECT_GT(lastBytes, 0) << what;
    // The first tick comes one interval after the upgrade, not at once.
    EXPECT_GE(*series.front().measurement.appInfo->elapsedTime, 240'000) << what;
}

}  // namespace

TEST_F(Ndt7ClientTest, DownloadAndUploadThroughLocateFollowTheProtocol) {
    Recorder recorder;
    auto error = runTest(shortSettings("ok"), recorder, true, true);
    ASSERT_FALSE(error) << describe(error);

    auto download = recorder.measurements(Ndt7Origin::client, Ndt7TestKind::download);
    auto upload = recorder.measurements(Ndt7Origin::client, Ndt7TestKind::upload);
    expectClientSeries(download, "download");
    expectClientSeries(upload, "upload");
    EXPECT_FALSE(recorder.offQueue()) << "a delegate call arrived off the main queue";
    EXPECT_EQ(recorder.running(),
              (std::vector<std::pair<Ndt7TestKind, bool>>{{Ndt7TestKind::download, true},
                                                          {Ndt7TestKind::download, false},
                                                          {Ndt7TestKind::upload, true},
                                                          {Ndt7TestKind::upload, false}}));

    // The server's own measurements (text messages) reach the delegate in both directions.
    auto serverDownload = recorder.measurements(Ndt7Origin::server, Ndt7TestKind::download);
    ASSERT_FALSE(serverDownload.empty());
    EXPECT_TRUE(serverDownload.front().measurement.connectionInfo);
    EXPECT_FALSE(recorder.measurements(Ndt7Origin::server, Ndt7TestKind::upload).empty());

    auto locate =
        server_->waitForEvent([](const json& e) { return e.value("event", "") == "locate"; }, 5s);
    ASSERT_TRUE(locate);
    EXPECT_EQ((*locate)["query"].value("client_name", ""), "halvane");
    EXPECT_FALSE((*locate)["query"].value("client_version", "").empty());
    EXPECT_EQ((*locate)["user_agent"].get<std::string>().rfind("halvane/", 0), 0u);

    auto down = session("normal", "download");
    auto up = session("normal", "upload");
    ASSERT_TRUE(down && up);
    for (const auto* s : {&*down, &*up}) {
        EXPECT_EQ((*s)["subprotocol"], "net.measurementlab.ndt.v7");
        EXPECT_EQ((*s)["query"].value("client_name", ""), "halvane");
        EXPECT_GT((*s)["pings"].get<int>(), 0);
        // Every ping but perhaps the last one in flight at the close got its pong.
        EXPECT_GE((*s)["pongs"].get<int>(), (*s)["pings"].get<int>() - 1) << s->dump();
    }
    EXPECT_EQ((*down)["close_code"], 1000) << down->dump();
    EXPECT_EQ((*up)["close_code"], 1000) << up->dump();
    EXPECT_FALSE(up->contains("closed_by_server")) << "the client should end its upload";

    // Every byte the client counted reached the server; messages were sized as the protocol asks.
    EXPECT_GE((*down)["bytes"].get<std::int64_t>(), *download.back().measurement.appInfo->numBytes);
    EXPECT_GE((*up)["bytes"].get<std::int64_t>(), *upload.back().measurement.appInfo->numBytes);
    const auto& sizes = (*up)["sizes"];
    EXPECT_EQ(sizes["first"], 8192);
    EXPECT_TRUE(sizes["powers_of_two"].get<bool>());
    EXPECT_TRUE(sizes["never_shrinks"].get<bool>());
    EXPECT_LE(sizes["max"].get<int>(), 1 << 20);
    EXPECT_EQ((*up)["texts"], 0) << "the client sends no text during the upload";
}

TEST_F(Ndt7ClientTest, TlsUsesTheGivenLocateAndCaBundle) {
    Ndt7Settings settings = shortSettings("ok");
    settings.locateUrl = server_->locateBase("ok", true);
    settings.caBundle = server_->caFile();
    settings.scheme = Ndt7Scheme::wss;
    Recorder recorder;
    auto error = runTest(settings, recorder, true, true);
    ASSERT_FALSE(error) << describe(error);
    expectClientSeries(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::download),
                       "wss down");
    expectClientSeries(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::upload), "wss up");
    auto up = session("normal", "upload");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["close_code"], 1000);
}

TEST_F(Ndt7ClientTest, TlsVerificationRefusesAServerItCannotTrust) {
    struct Case {
        const char* what;
        bool tlsLocate;
    };
    for (auto c : {Case{"wss test server", false}, Case{"https Locate", true}}) {
        Ndt7Settings settings = shortSettings("ok");
        settings.locateUrl = server_->locateBase("ok", c.tlsLocate);
        settings.scheme = Ndt7Scheme::wss;  // no caBundle anywhere: the lab's CA is unknown
        Recorder recorder;
        auto error = runTest(settings, recorder, true, false);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, Ndt7ErrorCode::tlsFailed) << c.what << ": " << describe(error);
        EXPECT_NE(error->localizedDescription.find("certificate verify failed"), std::string::npos)
            << describe(error);
        EXPECT_EQ(recorder.count(), 0u);
    }
}

TEST_F(Ndt7ClientTest, LocateResultsAreTriedInOrderUntilOneServes) {
    for (const char* scenario : {"refuse-first", "reject-then-ok", "redirect"}) {
        server_->clearEvents();
        Recorder recorder;
        auto error = runTest(shortSettings(scenario), recorder, true, false);
        ASSERT_FALSE(error) << scenario << ": " << describe(error);
        expectClientSeries(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::download),
                           scenario);
        EXPECT_TRUE(session("normal", "download")) << scenario;
        EXPECT_TRUE(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::upload).empty());
    }
}

TEST_F(Ndt7ClientTest, FailuresEndTheTestWithAnErrorThatSaysWhy) {
    struct Case {
        const char* scenario;
        Ndt7ErrorCode code;
        const char* text;
    };
    const Case cases[] = {
        {"noecho", Ndt7ErrorCode::subprotocolRejected,
         "did not accept the subprotocol net.measurementlab.ndt.v7"},
        {"reject", Ndt7ErrorCode::upgradeRejected, "refused the WebSocket upgrade (HTTP 400)"},
        {"stall", Ndt7ErrorCode::ioTimeout, "no data within 1 s"},
        {"empty", Ndt7ErrorCode::locateFailed, "HTTP 204"},
        {"unavailable", Ndt7ErrorCode::locateFailed, "HTTP 503"},
        {"garbage", Ndt7ErrorCode::locateFailed, "not a JSON object"},
        {"no-such-scenario", Ndt7ErrorCode::locateFailed, "HTTP 404"},
    };
    for (const auto& c : cases) {
        Ndt7Settings settings = shortSettings(c.scenario);
        settings.timeouts.ioTimeout = 1s;
        Recorder recorder;
        auto started = std::chrono::steady_clock::now();
        auto error = runTest(settings, recorder, true, true);
        ASSERT_TRUE(error) << c.scenario;
        EXPECT_EQ(error->code, c.code) << c.scenario << ": " << describe(error);
        EXPECT_NE(error->localizedDescription.find(c.text), std::string::npos)
            << c.scenario << ": " << describe(error);
        if (c.code != Ndt7ErrorCode::ioTimeout) {
            EXPECT_EQ(recorder.count(), 0u) << c.scenario;
        }
        EXPECT_TRUE(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::upload).empty())
            << "no upload after a failed download";
        // A stall ends by the I/O time-out, well before the direction's own limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.scenario;
    }
}

TEST_F(Ndt7ClientTest, CancelMidTestCompletesOnceWithTestCancelledAndGoesQuiet) {
    Recorder recorder;
    Outcome outcome;
    std::unique_ptr<Ndt7Client> test;
    MainQueue::sync([&] {
        test = std::make_unique<Ndt7Client>(shortSettings("ok"));
        test->setDelegate(&recorder);
        test->startTest(true, true, outcome.completion());
    });
    ASSERT_TRUE(test::waitUntil([&] { return recorder.count() > 0; }, 10s));
    std::size_t seen = 0;
    MainQueue::sync([&] {
        test->cancel();
        seen = recorder.count();
    });
    auto error = outcome.wait();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Ndt7ErrorCode::cancelled);
    EXPECT_EQ(error->localizedDescription, "Test cancelled");

    // The server sees the client go away early; nothing more reaches the delegate.
    auto down = session("normal", "download");
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->value("ended_by_client", false)) << down->dump();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(recorder.count(), seen);
    EXPECT_EQ(outcome.calls.load(), 1);
    MainQueue::sync([&] {
        test->cancel();  // a second cancel is a no-op
        test.reset();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.calls.load(), 1);
}

TEST_F(Ndt7ClientTest, AFixedServerSkipsLocateAndASecondStartWaitsItsTurn) {
    Ndt7Settings settings = shortSettings("unavailable");  // would fail if Locate were asked
    settings.server = Ndt7Target{"lab", server_->testUrl("normal", "ws", "download"),
                                 server_->testUrl("normal", "ws", "upload")};
    Recorder recorder;
    Outcome first;
    Outcome second;
    std::unique_ptr<Ndt7Client> test;
    MainQueue::sync([&] {
        test = std::make_unique<Ndt7Client>(settings);
        test->setDelegate(&recorder);
        test->startTest(false, true, first.completion());
        test->startTest(true, true, second.completion());
    });
    auto refused = second.wait();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, Ndt7ErrorCode::alreadyRunning);
    auto error = first.wait();
    EXPECT_FALSE(error) << describe(error);
    EXPECT_TRUE(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::download).empty());
    expectClientSeries(recorder.measurements(Ndt7Origin::client, Ndt7TestKind::upload), "upload");
    for (const auto& e : server_->events())
        EXPECT_NE(e.value("event", ""), "locate");
    MainQueue::sync([&] { test.reset(); });
}
