#include <gtest/gtest.h>

#include <mutex>

#include "cli/fixed_location_provider.hpp"
#include "cli/scan_options.hpp"
#include "halvane/device/location_manager.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

using namespace halvane;
using namespace halvane::cli;

TEST(ScanOptions, EnvironmentNamesAndUrls) {
    struct Case {
        const char* text;
        std::optional<Environment> expected;  // none: an error
    };
    const Case cases[] = {
        {"staging", Environment::staging()},
        {"production", Environment::production()},
        {"testing", Environment::testing()},
        {"http://127.0.0.1:8080/", Environment::custom("http://127.0.0.1:8080/")},
        {"HTTPS://backend.example", Environment::custom("HTTPS://backend.example")},
        {"Production", std::nullopt},
        {"", std::nullopt},
        {"http://", std::nullopt},
        {"ftp://backend.example", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseEnvironment(c.text);
        ASSERT_EQ(parsed.hasValue(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            EXPECT_NE(parsed.error().find("--env"), std::string::npos);
        }
    }
}

TEST(ScanOptions, LocationTexts) {
    struct Case {
        const char* text;
        std::optional<LocationOption> expected;  // none: an error
    };
    const Case cases[] = {
        {"48.137,11.575", LocationOption{48.137, 11.575, false, std::nullopt, std::nullopt}},
        {"-33.9,-70.65,Chile,Santiago", LocationOption{-33.9, -70.65, true, "Chile", "Santiago"}},
        {"90,180,,", LocationOption{90, 180, true, std::nullopt, std::nullopt}},
        {"-90,-180,,Region only", LocationOption{-90, -180, true, std::nullopt, "Region only"}},
        {"1e1,2", LocationOption{10, 2, false, std::nullopt, std::nullopt}},
        {"48.1", std::nullopt},
        {"48.1,11.5,Germany", std::nullopt},
        {"48.1,11.5,Germany,Bavaria,extra", std::nullopt},
        {"90.01,0", std::nullopt},
        {"0,-180.5", std::nullopt},
        {"nan,0", std::nullopt},
        {"0,inf", std::nullopt},
        {"+1,2", std::nullopt},
        {" 1,2", std::nullopt},
        {"1,2x", std::nullopt},
        {",", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseLocation(c.text);
        ASSERT_EQ(parsed.hasValue(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        }
    }
}

TEST(ScanOptions, ExitStatusSaysHowTheScanEnded) {
    struct Case {
        const char* name;
        ScanOutcome outcome;
        int status;
    };
    const Case cases[] = {
        {"submitted", {.reportUrl = "http://v/#/view-report/?verification_token=t"}, 0},
        {"no answer", {}, 3},
        {"empty report URL", {.reportUrl = ""}, 3},
        {"skipped", {.skipped = true}, 3},
        {"out file", {.reportUrl = "http://v/", .outFileFailed = true}, 2},
        {"failed and out file", {.outFileFailed = true}, 3},
        {"recorded, no backend", {.recorded = true}, 0},
        {"recorded, a file not written", {.recorded = true, .outFileFailed = true}, 2},
        {"SIGINT", {.signal = 2, .reportUrl = "http://v/"}, 130},
        {"SIGTERM", {.signal = 15, .skipped = true}, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exitStatus(c.outcome), c.status);
    }
    // The help names every status the command can give.
    for (const char* code : {"  0 ", "  2 ", "  3 ", "  130 "})
        EXPECT_NE(std::string(scanExitHelp).find(code), std::string::npos) << code;
}

TEST(ScanOptions, OneShortResultPerStep) {
    Report empty;
    Report found;
    found.routerIPAddress = "10.77.0.1";
    found.model = "HV-1000";
    found.networkSpeedDown = 94.4;
    found.networkSpeedUp = 38.2;
    found.serverConnectivity = {{"a", true}, {"b", false}};
    found.portChecks = {{"80", "TCP", "web", true}};
    found.userPublicIpAddress = "198.51.100.23";
    found.traceroute = {{"192.0.2.1", {{"10.77.0.1", "", {1}}, {"192.0.2.1", "", {2}}}}};
    found.dnsRawPingResults = {{"Lab", "192.0.2.9", 0, 3, {1.5f}}, {"Far", "192.0.2.8", 3, 3, {}}};
    found.localDevices.resize(6);
    found.ssids = {{"Home", "10.77.0.10", std::nullopt}};
    struct Case {
        ServiceType type;
        const char* withNothing;
        const char* withValues;
    };
    const Case cases[] = {
        {ServiceType::ssdp, "router: no default gateway", "router: HV-1000 at 10.77.0.1"},
        {ServiceType::speedCheck, "speed: not measured", "speed: 94 / 38 Mbit/s"},
        {ServiceType::serverConnectivity, "servers: 0 of 0 reachable, router ports open: 0 of 0",
         "servers: 1 of 2 reachable, router ports open: 1 of 1"},
        {ServiceType::publicIp, "public IP: unknown", "public IP: 198.51.100.23"},
        {ServiceType::traceroute, "traceroutes: 0, longest 0 hops",
         "traceroutes: 1, longest 2 hops"},
        {ServiceType::connectionQuality, "quality hosts: 0 of 0 answered",
         "quality hosts: 1 of 2 answered"},
        {ServiceType::localDevices, "devices: 0", "devices: 6"},
        {ServiceType::additionalData, "Wi-Fi: no network name", "Wi-Fi: Home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.type));
        EXPECT_EQ(stepResult(c.type, empty), c.withNothing);
        EXPECT_EQ(stepResult(c.type, found), c.withValues);
    }
    Report undescribed;
    undescribed.routerIPAddress = "10.77.0.1";
    EXPECT_EQ(stepResult(ServiceType::ssdp, undescribed),
              "router: 10.77.0.1 (no UPnP description)");
}

// Each ndt7 sample runs from the start of its direction, so their mean weighs the slow start:
// what a person reads is the last sample, in the step's line and in the summary.
TEST(ScanOptions, TheSpeedShownIsTheFinalFigureOfEachDirection) {
    Report rising;
    rising.networkSpeedDown = 60;
    rising.networkSpeedDownSegments = {20, 60, 100};
    rising.networkSpeedUp = 30;
    rising.networkSpeedUpSegments = {10, 30, 50};
    EXPECT_EQ(stepResult(ServiceType::speedCheck, rising), "speed: 100 / 50 Mbit/s");

    auto payload = HLVReportPayload::fromJson(R"({"customer_internet_speed": {
        "network_speed_down": 60, "network_speed_up": 30,
        "network_speed_down_final": 100, "network_speed_up_final": 50}})");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payloadSummary(*payload).at(0), "Speed: 100.00 Mbit/s down, 50.00 Mbit/s up");
}

TEST(ScanOptions, TheUnsubmittedRecordIsNamedAfterTheScanStart) {
    // 2026-12-13 05:02:12 UTC
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1797138132));
    EXPECT_EQ(recordFileName(start), "halvane-scan-20261213-050212.json");
    EXPECT_EQ(submittingLine(std::chrono::seconds(18), std::chrono::seconds(60)),
              "Submitting  42 s left of 60");
    EXPECT_EQ(submittingLine(std::chrono::seconds(75), std::chrono::seconds(60)),
              "Submitting  0 s left of 60");
}

TEST(ScanOptions, ProgressLine) {
    EXPECT_EQ(stepLabel("Working on Speed Test ..."), "Speed Test");
    EXPECT_EQ(stepLabel("Working on  ..."), "");
    EXPECT_EQ(stepLabel("Something else"), "Something else");
    EXPECT_EQ(progressLine("Speed Test", 12.5f, std::chrono::seconds(7)),
              "Speed Test  12.5%  0:07");
    EXPECT_EQ(progressLine("Lan Discovery", 75, std::chrono::seconds(3725)),
              "Lan Discovery  75.0%  62:05");
}

TEST(ScanOptions, SummaryOfTheAnalysis) {
    auto payload = HLVReportPayload::fromJson(R"({
        "customer_internet_speed": {"network_speed_down": 93.4, "connection_quality": {"Excellent": "green"}},
        "basic_connectivity": {
            "server_connectivity": [{"name": "a", "server_status": true}, {"name": "b", "server_status": false}],
            "port_checks": [{"port": 53, "port_status": true}]},
        "customer_router_details": {"model": "RT-1", "router_ip_address": "192.168.1.1"},
        "local_connected_devices": [{}, {}, {}],
        "alerts": [{"alert_type": "router", "alert_value": "slow"}],
        "incomplete_analysis": true})");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payloadSummary(*payload), (std::vector<std::string>{
                                            "Connection quality: Excellent (green)",
                                            "Speed: 93.40 Mbit/s down, not measured up",
                                            "Servers reachable: 1 of 2",
                                            "Router ports open: 1 of 1",
                                            "Router: RT-1 at 192.168.1.1",
                                            "Local devices: 3",
                                            "Alerts: 1",
                                            "  - router: slow",
                                            "The analysis is incomplete.",
                                        }));
    // Many alerts: the first three and how many more, so the output stays short.
    auto alerting = HLVReportPayload::fromJson(R"({"alerts": [
        {"alert_type": "a", "alert_value": "1"}, {"alert_type": "b", "alert_value": "2"},
        {"alert_type": "c", "alert_value": "3"}, {"alert_type": "d", "alert_value": "4"},
        {"alert_type": "e", "alert_value": "5"}]})");
    ASSERT_TRUE(alerting) << alerting.error().message;
    EXPECT_EQ(payloadSummary(*alerting),
              (std::vector<std::string>{"Alerts: 5", "  - a: 1", "  - b: 2", "  - c: 3",
                                        "  - and 2 more in the report"}));
    EXPECT_EQ(payloadSummary(HLVReportPayload{}),
              std::vector<std::string>{"The analysis is empty."});
    EXPECT_EQ(payloadSummary(std::nullopt),
              std::vector<std::string>{"The backend sent no analysis."});
}

namespace {

struct Located {
    std::optional<double> latitude, longitude;
    std::optional<std::string> country, region;
    bool operator==(const Located&) const = default;
};

// Runs a location manager on the command line's provider until it has had its say.
Located locate(const LocationOption& option, std::vector<std::string>& console) {
    std::mutex mutex;
    auto previous = log::setSink([&](log::Channel channel, std::string_view text) {
        std::lock_guard lock(mutex);
        if (channel == log::Channel::standardOutput)
            console.emplace_back(text);
    });
    std::unique_ptr<LocationManager> manager;
    MainQueue::sync([&] {
        manager =
            std::make_unique<LocationManager>(std::make_shared<FixedLocationProvider>(option));
    });
    // Authorisation, the fix and the geocoding answer each take one trip through the main queue.
    for (int i = 0; i < 5; ++i)
        MainQueue::sync([] {});
    Located located;
    MainQueue::sync([&] {
        const DevicePosition& p = manager->position();
        located = {p.latitude, p.longitude, p.country, p.region};
        manager.reset();
    });
    log::setSink(previous);
    return located;
}

}  // namespace

TEST(ScanOptions, TheFixedPositionReachesTheReport) {
    std::vector<std::string> console;
    EXPECT_EQ(locate({47.37, 8.54, true, "Switzerland", std::nullopt}, console),
              (Located{47.37, 8.54, "Switzerland", std::nullopt}));
    EXPECT_TRUE(console.empty());

    EXPECT_EQ(locate({-1.5, 2.5, false, std::nullopt, std::nullopt}, console),
              (Located{-1.5, 2.5, std::nullopt, std::nullopt}));
    EXPECT_EQ(console, std::vector<std::string>{
                           "reverse geocode failed: no country or region given with --location"});
}
