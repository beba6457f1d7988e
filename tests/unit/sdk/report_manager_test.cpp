#include <gtest/gtest.h>

#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/generic_requests.hpp"
#include "halvane/sdk/report_manager.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace halvane::test;

namespace {

struct Forward : ReportManagerDelegate {
    HalvaneDelegate* target = nullptr;
    HalvaneDelegate* halvaneDelegate() override { return target; }
};

struct Outcome {
    const char* name;
    TestHttpResponse answer;
    // Expected: a report URL (success) or the response text given to scanFailed.
    std::optional<std::string> url;
    bool payload = false;
    std::optional<std::string> failedResponse;
    std::optional<std::string> errorDomain;
};

}  // namespace

TEST(Submission, TheBackendsAnswerDrivesEveryOutcome) {
    const std::string viewer = "https://view.example/#/view-report/?verification_token=";
    Outcome outcomes[] = {
        {"token then more parameters",
         TestHttpResponse::text(R"({"data":"https://b/r?verification_token=T0k&x=1&y=2"})"),
         viewer + "T0k"},
        {"link without the token", TestHttpResponse::text(R"({"data":"https://b/r/42"})"),
         "https://b/r/42"},
        {"body with a payload",
         TestHttpResponse::text(
             R"({"data":"?verification_token=abc","report":{"basic_connectivity":{"udp":["53"]}}})"),
         viewer + "abc", true},
        {"HTTP 500 whose body decodes",
         TestHttpResponse::text(R"({"data":"?verification_token=five"})", 500), viewer + "five"},
        {"body without data", TestHttpResponse::text(R"({"report":{}})", 200), std::nullopt, false,
         R"({"report":{}})", "Halvane.Decoding"},
        {"payload of the wrong shape",
         TestHttpResponse::text(R"({"data":"d","report":{"alerts":{}}})", 200), std::nullopt, false,
         R"({"data":"d","report":{"alerts":{}}})", "Halvane.Decoding"},
        {"body that is not UTF-8", TestHttpResponse::text("{\"data\":\"\xff\xfe\"}", 200),
         std::nullopt, false, std::nullopt, "Halvane.Decoding"},
        {"no body", TestHttpResponse::text("", 200), std::nullopt, false, "", "Halvane.Decoding"},
    };
    for (auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        TestHttpServer backend([&](const TestHttpRequest&) { return outcome.answer; });
        RecordingDelegate app;
        Forward forward;
        forward.target = &app;
        std::unique_ptr<ReportManager> reports;
        MainQueue::sync([&] {
            reports = std::make_unique<ReportManager>();
            reports->configure(HalvaneConfiguration(
                "secret", "cust", Environment::custom(backend.url("/"), "https://view.example")));
            reports->delegate = &forward;
            reports->submitReport(reports->newRecord(""));
        });
        ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return !d.requestData.empty(); }));
        auto received = backend.requests();
        ASSERT_EQ(received.size(), 1u);
        const auto& post = received[0];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, "/api/v1/report/");
        EXPECT_EQ(post.header("api-key"), "secret");
        EXPECT_EQ(post.header("Content-Type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(post.body)["key"], "cust");
        app.read([&](const RecordingDelegate& d) {
            if (outcome.url) {
                ASSERT_EQ(d.finished.size(), 1u);
                EXPECT_EQ(d.finished[0].reportUrl, *outcome.url);
                EXPECT_EQ(d.finished[0].payload.has_value(), outcome.payload);
                EXPECT_TRUE(d.failed.empty());
            } else {
                EXPECT_TRUE(d.finished.empty());
                ASSERT_EQ(d.failed.size(), 1u);
                EXPECT_EQ(d.failed[0].error.domain, *outcome.errorDomain);
                EXPECT_EQ(d.failed[0].response,
                          outcome.failedResponse.value_or(d.failed[0].error.localizedDescription));
                EXPECT_FALSE(d.failed[0].response.empty() && outcome.failedResponse != "");
            }
            ASSERT_EQ(d.requestData.size(), 1u);
            ASSERT_TRUE(d.requestData[0].request);
            EXPECT_EQ(d.requestData[0].request->url, backend.url("/") + "api/v1/report/");
            ASSERT_TRUE(d.requestData[0].response);
            EXPECT_EQ(d.requestData[0].response->statusCode, outcome.answer.status);
            EXPECT_FALSE(d.requestData[0].error);
        });
        MainQueue::sync([&] { reports.reset(); });
    }
}

TEST(Submission, ARefusedConnectionFailsWithAnEmptyResponseText) {
    std::string url;
    {
        TestHttpServer closed([](const TestHttpRequest&) { return TestHttpResponse::text(""); });
        url = closed.url("/");
    }  // nothing listens there any more
    RecordingDelegate app;
    Forward forward;
    forward.target = &app;
    std::unique_ptr<ReportManager> reports;
    MainQueue::sync([&] {
        reports = std::make_unique<ReportManager>();
        reports->env = Environment::custom(url);
        reports->delegate = &forward;
        reports->submitReport(reports->newRecord(""));
    });
    ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return !d.requestData.empty(); }));
    app.read([](const RecordingDelegate& d) {
        ASSERT_EQ(d.failed.size(), 1u);
        EXPECT_EQ(d.failed[0].error.domain, "Halvane.HTTP");
        EXPECT_EQ(d.failed[0].response, "");
        EXPECT_FALSE(d.requestData[0].response);
        EXPECT_TRUE(d.requestData[0].error);
    });
    MainQueue::sync([&] { reports.reset(); });
}

TEST(Submission, AnUnparsableUrlSendsNothingAndReportsTheFailure) {
    RecordingDelegate app;
    Forward forward;
    forward.target = &app;
    std::unique_ptr<ReportManager> reports;
    MainQueue::sync([&] {
        reports = std::make_unique<ReportManager>();
        reports->env = Environment::custom("not a url at all");
        reports->delegate = &forward;
        reports->submitReport(reports->newRecord(""));
    });
    ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return !d.failed.empty(); }));
    MainQueue::sync([&] { reports.reset(); });
}

namespace {

struct PublicIpListener : GenericeRequestsDelegate {
    std::atomic<int> finished{0};
    std::optional<std::string> address;  // main queue
    void publicIpDidFinish(std::optional<std::string> given) override {
        address = std::move(given);
        ++finished;
    }
};

}  // namespace

TEST(PublicIp, TheAnswerIsTheAddressOrNone) {
    struct Case {
        const char* name;
        TestHttpResponse answer;
        std::optional<std::string> address;
    } cases[] = {
        {"address and line feed", TestHttpResponse::text("198.51.100.4\n"), "198.51.100.4"},
        {"carriage return too", TestHttpResponse::text("198.51.100.5\r\n"), "198.51.100.5"},
        {"a 404 with a body is still a body", TestHttpResponse::text("198.51.100.6", 404),
         "198.51.100.6"},
        {"empty body", TestHttpResponse::text("", 200), std::nullopt},
        {"only a line feed", TestHttpResponse::text("\n", 200), std::nullopt},
        {"not UTF-8", TestHttpResponse::text("\xff\xfe", 200), std::nullopt},
        {"no answer", TestHttpResponse{.closeWithoutAnswer = true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const TestHttpRequest&) { return c.answer; });
        PublicIpListener listener;
        listener.address = "before";
        std::unique_ptr<GenericeRequests> requests;
        MainQueue::sync([&] {
            requests = std::make_unique<GenericeRequests>();
            requests->delegate = &listener;
            requests->requestPublicIp(server.url("/ip"));
        });
        ASSERT_TRUE(waitUntil([&] { return listener.finished.load() == 1; }));
        MainQueue::sync([&] {
            EXPECT_EQ(listener.address, c.address);
            requests.reset();
        });
        EXPECT_EQ(listener.finished.load(), 1);
    }
}

TEST(PublicIp, ACancelledRequestsAnswerReachesNobody) {
    // The answer comes after the request has been cancelled: too late.
    TestHttpServer server([&](const TestHttpRequest&) {
        TestHttpResponse answer = TestHttpResponse::text("198.51.100.9\n");
        answer.delay = std::chrono::milliseconds(300);
        return answer;
    });
    PublicIpListener listener;
    GenericeRequests requests;
    MainQueue::sync([&] {
        requests.delegate = &listener;
        requests.requestPublicIp(server.url("/ip"));
    });
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    MainQueue::sync([&] { requests.cancel(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MainQueue::sync([] {});
    EXPECT_EQ(listener.finished.load(), 0);
}
