// The lab's local backend, on 127.0.0.1: what the lab scan and the demo will report to.
#include <gtest/gtest.h>

#include <future>

#include "halvane/clients/http_client.hpp"
#include "halvane/report/report.hpp"
#include "tests/support/lab_backend.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kScript =
    std::filesystem::path(HALVANE_SOURCE_DIR) / "tests/lab/backend.py";

HttpResult fetch(HttpRequest request) {
    static HttpSession session(std::chrono::seconds(10));
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    session.request(std::move(request),
                    [promise](HttpResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(15s) != std::future_status::ready)
        return HttpResult{.error =
                              HttpError{HttpErrorCode::timedOut, "the test's deadline passed"}};
    return future.get();
}

HttpRequest get(const std::string& url, std::optional<std::string> apiKey) {
    HttpRequest r{.url = url};
    if (apiKey)
        r.headers.push_back({"api-key", *apiKey});
    return r;
}

HttpRequest postReport(const std::string& base, const std::string& apiKey, std::string body) {
    return HttpRequest{.url = base + "/api/v1/report/",
                       .method = HttpMethod::post,
                       .headers = {{"api-key", apiKey}, {"Content-Type", "application/json"}},
                       .body = std::move(body)};
}

// A record as a scan in the lab fills it.
Report labRecord() {
    Report r = Report::initial();
    r.key = "customer-7";
    r.lastKnownPublicIP = r.userPublicIpAddress = "198.51.100.23";
    r.routerIPAddress = "192.168.50.1";
    r.friendlyName = "Lab Router";
    r.model = "LR-1";
    r.networkSpeedDown = 93.4;
    r.networkSpeedUp = 41.2;
    r.networkSpeedDownSegments = {90.1, 96.7};
    r.gpsLatitude = 48.1;
    r.gpsLongitude = 11.6;
    r.serverConnectivity = {{"Lab Web", true}, {"Lab Mail", false}};
    r.portChecks = {
        {"53", "UDP", "DNS", true}, {"445", "TCP", "SMB", false}, {"80", "TCP", "HTTP", true}};
    r.dnsLookup = {{"192.168.50.53", "www.lab.test", "www.lab.test"}};
    r.localDevices = {
        LocalDevice{.deviceName = "printer.local",
                    .deviceIP = "192.168.50.20",
                    .deviceMacAddress = "02:00:00:00:00:20",
                    .packetsDropped = 2,
                    .numPacketsSent = 30,
                    .pingValues = {1.25f, 2.5f}},
        LocalDevice{.deviceIP = "192.168.50.1", .numPacketsSent = 30, .pingValues = {0.5f}},
    };
    r.dnsRawPingResults = {{"Lab DNS", "192.168.50.53", 0, 30, {4.0f, 6.0f, 5.0f}},
                           {"Others", "192.168.50.1", 30, 30, {}}};
    r.traceroute = {{"198.51.100.1", {{"192.168.50.1", "router", {1, 2, 1}}}}};
    r.ssids = {{"LabNet", "192.168.50.10", "02:00:00:00:00:01"}};
    return r;
}

class LabBackendTest : public ::testing::Test {
  protected:
    void start(LabBackendOptions options = {}) {
        writeFile(
            dir_ / "dns.json",
            R"([{"dns_name": "Lab DNS", "dns_ip": "192.168.50.53"}, {"dns_name": "Lab Web", "dns_ip": "192.168.60.80"}])");
        options.dnsConfig = dir_ / "dns.json";
        backend_ = std::make_unique<LabBackend>(kScript, dir_ / "store", options);
        ASSERT_EQ(backend_->error(), "");
    }
    std::string url(const std::string& path) const { return backend_->baseUrl() + path; }

    TempDir dir_;
    std::unique_ptr<LabBackend> backend_;
};

}  // namespace

TEST_F(LabBackendTest, AcceptsAReportStoresItAndAnswersWithAnAnalysis) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string body = labRecord().encode();
    HttpResult result = fetch(postReport(backend_->baseUrl(), "lab-api-key", body));
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(backend_->storedReports(), std::vector<std::string>{body});

    // What the library makes of the answer: the envelope and the whole payload decode.
    auto response = ReportResponse::fromJson(*result.body);
    ASSERT_TRUE(response) << response.error().message << "\n" << *result.body;
    EXPECT_NE(response->data.find("/viewer/?verification_token="), std::string::npos);
    EXPECT_NE(response->data.find("&lang=en"), std::string::npos);
    EXPECT_EQ(response->reportId, "lab-0001");
    ASSERT_TRUE(response->report);
    const HLVReportPayload& p = *response->report;
    ASSERT_TRUE(p.customerInternetSpeed);
    EXPECT_EQ(p.customerInternetSpeed->networkSpeedDown, 93.4);
    EXPECT_EQ(p.customerInternetSpeed->quality(),
              std::make_pair(std::string("Excellent"), std::string("green")));
    ASSERT_TRUE(p.basicConnectivity);
    EXPECT_EQ(p.basicConnectivity->portChecks->size(), 3u);
    EXPECT_EQ(p.basicConnectivity->portChecks->at(0).port, 53);
    EXPECT_EQ(p.basicConnectivity->udp, std::vector<std::int64_t>{53});
    EXPECT_EQ(p.basicConnectivity->tcp, std::vector<std::int64_t>{80});
    EXPECT_EQ(p.basicConnectivity->summary->serverConnectivity->status, "1 of 2 reachable");
    ASSERT_TRUE(p.localConnectedDevices);
    ASSERT_EQ(p.localConnectedDevices->size(), 2u);
    EXPECT_EQ(p.localConnectedDevices->at(0).averagePingTime, 1.875);
    EXPECT_EQ(p.localConnectedDevices->at(0).packetsDropped, 2.0);
    EXPECT_EQ(p.localConnectedDevices->at(1).isSubscriberRouter, true);
    ASSERT_TRUE(p.connectionQuality);
    EXPECT_EQ(p.connectionQuality->at(0).jitter, 1.5);
    EXPECT_EQ(p.connectionQuality->at(1).connectionQualityColor->quality, "Unreachable");
    EXPECT_EQ(p.customerRouterDetails->friendlyName, "Lab Router");
    EXPECT_EQ(p.traceroute->at(0).hops->at(0).rttValues, (std::vector<std::int64_t>{1, 2, 1}));
    EXPECT_EQ(p.userWifiNetwork->ssid, "LabNet");
    EXPECT_EQ(p.sdkDetails->gpsLatitude, 48.1);
    EXPECT_EQ(p.incompleteAnalysis, false);
    ASSERT_TRUE(p.alerts);
    std::vector<std::string> types;
    for (const auto& a : *p.alerts)
        types.push_back(a.alertType.value_or(""));
    EXPECT_EQ(types, (std::vector<std::string>{"connectivity", "quality"}));

    // Each report gets its own number and token.
    HttpResult second = fetch(postReport(backend_->baseUrl(), "lab-api-key", "{}"));
    ASSERT_FALSE(second.error);
    auto empty = ReportResponse::fromJson(*second.body);
    ASSERT_TRUE(empty) << *second.body;
    EXPECT_EQ(empty->reportId, "lab-0002");
    EXPECT_NE(empty->data, response->data);
    EXPECT_EQ(empty->report->incompleteAnalysis, true);
    EXPECT_EQ(backend_->storedReports().size(), 2u);
}

TEST_F(LabBackendTest, RefusesAWrongKeyAndBodiesThatAreNotReports) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* name;
        HttpRequest request;
        long status;
        const char* error;  // a word of the JSON error text
        std::size_t stored;
    };
    const Case cases[] = {
        {"wrong key", postReport(backend_->baseUrl(), "nope", "{}"), 401, "api-key", 0},
        {"no key",
         {.url = url("/api/v1/report/"), .method = HttpMethod::post, .body = "{}"},
         401,
         "api-key",
         0},
        {"not JSON", postReport(backend_->baseUrl(), "lab-api-key", "{\"key\":"), 400, "not JSON",
         1},
        {"not an object", postReport(backend_->baseUrl(), "lab-api-key", "[1]"), 400, "object", 2},
        {"unknown path", get(url("/api/v1/other"), "lab-api-key"), 404, "not found", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult result = fetch(c.request);
        ASSERT_TRUE(result.response) << (result.error ? result.error->message : "");
        EXPECT_EQ(result.response->statusCode, c.status);
        auto json = nlohmann::json::parse(result.body.value_or(""), nullptr, false);
        ASSERT_TRUE(json.is_object() && json["error"].is_string()) << result.body.value_or("");
        EXPECT_NE(json["error"].get<std::string>().find(c.error), std::string::npos);
        // The library reads none of these as an accepted report.
        EXPECT_FALSE(ReportResponse::fromJson(*result.body));
        EXPECT_EQ(backend_->storedReports().size(), c.stored);
    }
}

TEST_F(LabBackendTest, ServesTheQualityHostsAndThePublicAddress) {
    ASSERT_NO_FATAL_FAILURE(start({.publicIp = "198.51.100.23"}));
    HttpResult config = fetch(get(url("/api/v1/scan_configs/dns_config"), "lab-api-key"));
    ASSERT_FALSE(config.error);
    auto json = nlohmann::json::parse(*config.body);
    EXPECT_EQ(json,
              nlohmann::json::parse(R"({"data": [{"dns_name": "Lab DNS", "dns_ip": "192.168.50.53"},
                                                      {"dns_name": "Lab Web", "dns_ip": "192.168.60.80"}]})"));
    HttpResult refused = fetch(get(url("/api/v1/scan_configs/dns_config"), std::nullopt));
    EXPECT_EQ(refused.response->statusCode, 401);

    HttpResult ip = fetch(get(url("/ip"), std::nullopt));
    ASSERT_FALSE(ip.error);
    EXPECT_EQ(ip.body, "198.51.100.23\n");
}

TEST_F(LabBackendTest, AHostileBackendAnswers500WithGarbage) {
    ASSERT_NO_FATAL_FAILURE(start({.hostile = true}));
    for (const auto& request : {postReport(backend_->baseUrl(), "lab-api-key", "{}"),
                                get(url("/api/v1/scan_configs/dns_config"), "lab-api-key")}) {
        SCOPED_TRACE(request.url);
        HttpResult result = fetch(request);
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->statusCode, 500);
        EXPECT_TRUE(nlohmann::json::parse(result.body.value_or(""), nullptr, false).is_discarded());
        EXPECT_FALSE(ReportResponse::fromJson(result.body.value_or("")));
    }
    // The POST still arrived, so a test can tell that the scan submitted.
    EXPECT_EQ(backend_->storedReports(), std::vector<std::string>{"{}"});
    // The public-address service is not the backend and keeps working.
    EXPECT_EQ(fetch(get(url("/ip"), std::nullopt)).body, "203.0.113.7\n");
}
