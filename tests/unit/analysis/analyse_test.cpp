// The analysis rules, one table per rule, on small hand-made records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analyse.hpp"

using namespace halvane;
using halvane::analysis::analyse;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

QualityResult host(std::string name, std::vector<float> values, std::int64_t dropped = 0,
                   std::int64_t sent = 30, std::string ip = "203.0.113.9") {
    return {std::move(name), std::move(ip), dropped, sent, std::move(values)};
}

LocalDevice device(std::string ip, std::vector<float> values, std::optional<std::int64_t> dropped,
                   std::optional<std::int64_t> sent) {
    LocalDevice d;
    d.deviceIP = std::move(ip);
    d.pingValues = std::move(values);
    d.packetsDropped = dropped;
    d.numPacketsSent = sent;
    return d;
}

std::vector<std::string> alertTypes(const HLVReportPayload& payload) {
    std::vector<std::string> types;
    for (const auto& alert : payload.alerts.value_or(std::vector<HLVReportAlert>{}))
        types.push_back(alert.alertType.value_or(""));
    return types;
}

std::vector<std::string> actionTypes(const HLVReportPayload& payload) {
    std::vector<std::string> types;
    for (const auto& action : payload.actions.value_or(std::vector<HLVReportAction>{}))
        types.push_back(action.actionType.value_or(""));
    return types;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Encodes, decodes with the library's payload decoder, and encodes again.
void expectRoundTrip(const HLVReportPayload& payload) {
    std::string json = payload.toJson().dump();
    auto decoded = HLVReportPayload::fromJson(json);
    ASSERT_TRUE(decoded) << decoded.error().message << "\n" << json;
    EXPECT_EQ(*decoded, payload) << json;
    EXPECT_EQ(decoded->toJson().dump(), json);
}

}  // namespace

TEST(AnalyseSpeed, DownloadRateBandsAndTheSlowDownloadAlert) {
    struct Case {
        std::optional<double> down;
        std::vector<double> segments;
        std::optional<std::string> label;  // none: no speed quality at all
        std::string colour;
        bool slowAlert;
    } cases[] = {
        {100, {100}, "Excellent", "green", false},
        {99.99, {99.99}, "Good", "green", false},
        {25, {25}, "Good", "green", false},
        {24.99, {24.99}, "Fair", "orange", false},
        {10, {10}, "Fair", "orange", false},
        {9.99, {9.99}, "Poor", "red", true},
        {0, {0, 0}, "Poor", "red", true},  // measured: segments say so
        {0, {}, std::nullopt, "", false},  // the speed test counted nothing
        {std::nullopt, {}, std::nullopt, "", false},
        {std::numeric_limits<double>::quiet_NaN(), {}, std::nullopt, "", false},
        {std::numeric_limits<double>::infinity(), {}, std::nullopt, "", false},
        {-5, {}, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        Report r;
        r.networkSpeedDown = c.down;
        r.networkSpeedDownSegments = c.segments;
        auto payload = analyse(r);
        std::string where = c.down ? std::to_string(*c.down) : "absent";
        EXPECT_EQ(has(alertTypes(payload), "slow_download"), c.slowAlert) << where;
        if (!c.label) {
            EXPECT_FALSE(payload.customerInternetSpeed &&
                         payload.customerInternetSpeed->connectionQuality)
                << where;
            EXPECT_TRUE(payload.incompleteAnalysis.value_or(false)) << where;
            continue;
        }
        ASSERT_TRUE(payload.customerInternetSpeed) << where;
        auto quality = payload.customerInternetSpeed->quality();
        ASSERT_TRUE(quality) << where;
        EXPECT_EQ(quality->first, *c.label) << where;
        EXPECT_EQ(quality->second, c.colour) << where;
        EXPECT_EQ(payload.customerInternetSpeed->connectionQuality->size(), 1u);
        EXPECT_EQ(payload.customerInternetSpeed->networkSpeedDown, c.down) << where;
    }
}

TEST(AnalyseSpeed, TheFinalFigureOfEachDirectionIsShownAndJudged) {
    struct Case {
        const char* what;
        std::vector<double> down, up;  // ndt7 samples; the record's figure is their mean
        double finalDown, finalUp;
        std::string label, colour;
        bool slowAlert;
    } cases[] = {
        // Each sample runs since its direction began: the mean weights the slow start.
        {"rising samples", {40, 110, 160}, {50, 300, 594}, 160, 594, "Excellent", "green", false},
        {"fast down with slow up", {480, 500}, {0.4, 0.5}, 500, 0.5, "Poor", "red", false},
        {"upload decides the band", {150, 200}, {10, 10}, 200, 10, "Good", "green", false},
        {"fair needs 1 Mbit/s up", {30, 30}, {2, 2}, 30, 2, "Fair", "orange", false},
        {"a slow start is no slow line", {2, 8, 12}, {2}, 12, 2, "Fair", "orange", false},
        {"slow at the end", {12, 9}, {2}, 9, 2, "Poor", "red", true},
    };
    for (const auto& c : cases) {
        Report r;
        r.networkSpeedDownSegments = c.down;
        r.networkSpeedUpSegments = c.up;
        auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v)
                sum += x;
            return sum / static_cast<double>(v.size());
        };
        r.networkSpeedDown = mean(c.down);
        r.networkSpeedUp = mean(c.up);
        auto payload = analyse(r);
        ASSERT_TRUE(payload.customerInternetSpeed) << c.what;
        const auto& speed = *payload.customerInternetSpeed;
        EXPECT_EQ(speed.networkSpeedDownFinal, c.finalDown) << c.what;
        EXPECT_EQ(speed.networkSpeedUpFinal, c.finalUp) << c.what;
        EXPECT_EQ(speed.networkSpeedDown, r.networkSpeedDown) << c.what << ": the mean stays";
        ASSERT_TRUE(speed.quality()) << c.what;
        EXPECT_EQ(speed.quality()->first, c.label) << c.what;
        EXPECT_EQ(speed.quality()->second, c.colour) << c.what;
        EXPECT_EQ(has(alertTypes(payload), "slow_download"), c.slowAlert) << c.what;
        expectRoundTrip(payload);
    }
    // Without samples the mean is all there is.
    Report r;
    r.networkSpeedDown = 50;
    auto speed = *analyse(r).customerInternetSpeed;
    EXPECT_EQ(speed.networkSpeedDownFinal, 50);
    EXPECT_FALSE(speed.networkSpeedUpFinal);
}

TEST(AnalyseSpeed, SegmentsKeepOnlyUsableNumbers) {
    Report r;
    r.networkSpeedDown = 40;
    r.networkSpeedUp = 8;
    r.networkSpeedDownSegments = {38.5, std::numeric_limits<double>::quiet_NaN(), -1, 41.5};
    r.networkSpeedUpSegments = {std::numeric_limits<double>::infinity(), 8};
    auto speed = analyse(r).customerInternetSpeed;
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->networkSpeedDownSegments, (std::vector<double>{38.5, 41.5}));
    EXPECT_EQ(speed->networkSpeedUpSegments, (std::vector<double>{8}));
    EXPECT_EQ(speed->networkSpeedUp, 8);
}

TEST(AnalyseQuality, InternetHostFiguresAndColours) {
    struct Case {
        const char* what;
        std::vector<float> values;
        std::int64_t dropped, sent;
        std::optional<double> average, jitter;
        std::string quality, colour;
        std::optional<std::string> reason = std::nullopt;
    } cases[] = {
        // G.114's bounds are one-way: half the round trip is compared with them.
        {"round trip 300: 150 each way", {300, 300}, 0, 30, 300, 0, "Good", "green"},
        {"round trip just above 300", {300.02f, 300.02f}, 0, 30, 300.02, 0, "Fair", "orange"},
        {"round trip 800: 400 each way", {800, 800}, 0, 30, 800, 0, "Fair", "orange"},
        {"round trip just above 800", {800.02f, 800.02f}, 0, 30, 800.02, 0, "Poor", "red"},
        {"jitter exactly 50", {10, 60}, 0, 30, 35, 50, "Good", "green"},
        {"jitter just above 50", {10, 60.02f}, 0, 30, 35.01, 50.02, "Fair", "orange"},
        {"jitter alone never red", {0, 200, 0}, 0, 30, 66.67, 200, "Fair", "orange"},
        {"loss exactly 1 %", {20, 20}, 1, 100, 20, 0, "Good", "green"},
        {"loss 2 %", {20, 20}, 2, 100, 20, 0, "Fair", "orange"},
        {"one ping of 30 lost", {20, 20}, 1, 30, 20, 0, "Fair", "orange"},
        {"loss 6 %", {20, 20}, 6, 100, 20, 0, "Poor", "red"},
        {"one value: no jitter", {12.5f}, 29, 30, 12.5, std::nullopt, "Poor", "red"},
        {"pinged, never answered", {}, 30, 30, std::nullopt, std::nullopt, "Unreachable", "red"},
        // Counts that contradict themselves are no measurement, never green.
        {"a time below zero",
         {kNaN, 20, -1, kInf, 22},
         0,
         30,
         std::nullopt,
         std::nullopt,
         "Not measured",
         "grey",
         "inconsistent counts"},
        {"dropped above sent",
         {20, 20},
         40,
         30,
         std::nullopt,
         std::nullopt,
         "Not measured",
         "grey",
         "inconsistent counts"},
        {"negative counts",
         {20, 20},
         -3,
         -30,
         std::nullopt,
         std::nullopt,
         "Not measured",
         "grey",
         "inconsistent counts"},
        {"a time far beyond the time-out",
         {20, 20000},
         0,
         30,
         std::nullopt,
         std::nullopt,
         "Not measured",
         "grey",
         "inconsistent counts"},
        {"nothing sent",
         {},
         0,
         0,
         std::nullopt,
         std::nullopt,
         "Not measured",
         "grey",
         "not pinged"},
    };
    for (const auto& c : cases) {
        Report r;
        r.dnsRawPingResults = {host("Site", c.values, c.dropped, c.sent)};
        auto payload = analyse(r);
        ASSERT_TRUE(payload.connectionQuality) << c.what;
        ASSERT_EQ(payload.connectionQuality->size(), 1u) << c.what;
        const auto& q = payload.connectionQuality->front();
        EXPECT_EQ(q.averagePingTime, c.average) << c.what;
        EXPECT_EQ(q.jitter, c.jitter) << c.what;
        ASSERT_TRUE(q.connectionQualityColor) << c.what;
        EXPECT_EQ(q.connectionQualityColor->quality, c.quality) << c.what;
        EXPECT_EQ(q.connectionQualityColor->color, c.colour) << c.what;
        EXPECT_EQ(q.notMeasuredReason, c.reason) << c.what;
        EXPECT_EQ(q.isSubscriberRouter, false) << c.what;
        EXPECT_EQ(q.layerRanking, 2) << c.what;
        EXPECT_EQ(q.packetsDropped.has_value(), c.dropped >= 0) << c.what;
        EXPECT_EQ(q.numPacketsSent.has_value(), c.sent >= 0) << c.what;
        for (double v : q.pingValues.value_or(std::vector<double>{}))
            EXPECT_TRUE(std::isfinite(v) && v >= 0) << c.what;
        expectRoundTrip(payload);
    }
}

TEST(AnalyseQuality, AHostThatWasNeverPingedIsNotMeasured) {
    struct Case {
        const char* what;
        std::optional<std::string> head;
        std::vector<float> values;
        std::string quality, colour;
        std::optional<std::string> reason;
    } cases[] = {
        {"no web answer", "no web answer", {}, "Not measured", "grey", "no web answer"},
        {"name not resolved", "not resolved", {}, "Not measured", "grey", "not resolved"},
        {"answers the web, not ping", "answered", {}, "Does not answer ping", "grey", std::nullopt},
        {"answers both", "answered", {20, 22}, "Good", "green", std::nullopt},
    };
    for (const auto& c : cases) {
        Report r;
        r.routerIPAddress = "192.168.1.1";
        QualityResult site = host("Site", c.values, c.values.empty() ? 30 : 0);
        site.headOutcome = c.head;
        QualityResult router =
            host("Others", c.values, c.values.empty() ? 30 : 0, 30, "192.168.1.1");
        router.headOutcome = c.head;
        r.dnsRawPingResults = {site, router, site, site};
        auto payload = analyse(r);
        for (const auto& q : *payload.connectionQuality) {
            // A host never pinged has no loss to show: its 30 of 30 are the pinger's start.
            EXPECT_EQ(q.numPacketsSent.has_value(), c.head == "answered") << c.what;
            EXPECT_EQ(q.connectionQualityColor->quality, c.quality) << c.what;
            EXPECT_EQ(q.connectionQualityColor->color, c.colour) << c.what;
            EXPECT_EQ(q.notMeasuredReason, c.reason) << c.what;
        }
        // What was not measured raises no alert about the line.
        EXPECT_FALSE(has(alertTypes(payload), "router_packet_loss")) << c.what;
        expectRoundTrip(payload);
    }
}

TEST(AnalyseQuality, TheRouterEntryIsRankedFirstAndJudgedAsTheHomeNetwork) {
    Report r;
    r.routerIPAddress = "192.168.1.1";
    r.dnsRawPingResults = {host("Resolver", {2, 200, 2}),
                           host("Others", {2, 200, 2}, 0, 30, "192.168.1.1"),
                           host("Unnamed", {4, 4}, 6, 100, "192.168.1.1")};
    auto quality = *analyse(r).connectionQuality;
    ASSERT_EQ(quality.size(), 3u);
    EXPECT_EQ(quality[0].isSubscriberRouter, false);
    EXPECT_EQ(quality[0].layerRanking, 2);
    EXPECT_EQ(quality[0].connectionQualityColor->color, "orange");  // jitter judged far away
    EXPECT_EQ(quality[1].isSubscriberRouter, true);
    EXPECT_EQ(quality[1].layerRanking, 1);
    EXPECT_EQ(quality[1].connectionQualityColor->color, "green");  // ... not on the home network
    EXPECT_EQ(quality[2].isSubscriberRouter, true);                // by its address
    EXPECT_EQ(quality[2].connectionQualityColor->color, "red");    // loss is judged
}

TEST(AnalyseDevices, HomeNetworkBoundsAndWhatWasNotMeasured) {
    LocalDevice self = device("10.0.0.9", {0.05f, 0.04f}, 0, 30);
    self.isSubscriberPhone = true;
    struct Case {
        const char* what;
        LocalDevice device;
        std::string quality, colour;
        std::optional<double> average;
        std::optional<std::string> reason = std::nullopt;
        bool figures = true;  // ping figures carried over
    } cases[] = {
        // The home network's round-trip times are shown, not judged: no source bounds them.
        {"a slow answer is shown", device("10.0.0.5", {50.01f}, 0, 30), "Good", "green", 50.01},
        {"loss exactly 1 %", device("10.0.0.5", {2}, 1, 100), "Good", "green", 2},
        {"loss exactly 5 %", device("10.0.0.5", {2}, 5, 100), "Fair", "orange", 2},
        {"loss above 5 %", device("10.0.0.5", {2}, 6, 100), "Poor", "red", 2},
        {"jitter is not judged", device("10.0.0.5", {1, 9, 1}, 0, 30), "Good", "green", 3.67},
        {"no counts", device("10.0.0.5", {3}, std::nullopt, std::nullopt), "Good", "green", 3},
        // Found on the network, silent to ping: there, not broken.
        {"ping-silent device", device("10.0.0.5", {}, 30, 30), "Does not answer ping", "grey",
         std::nullopt},
        {"nothing sent", device("10.0.0.5", {}, 0, 0), "Not measured", "grey", std::nullopt,
         "not pinged"},
        {"dropped above sent", device("10.0.0.5", {2}, 31, 30), "Not measured", "grey",
         std::nullopt, "inconsistent counts"},
        {"found only by TCP", device("10.0.0.6", {0}, 0, 1), "Not measured", "grey", std::nullopt,
         std::nullopt, false},
        {"found only by TCP, timed", device("10.0.0.6", {87}, 0, 1), "Not measured", "grey",
         std::nullopt, std::nullopt, false},
        {"the scanning device itself", self, "Not rated", "grey", std::nullopt, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        Report r;
        r.localDevices = {c.device};
        auto payload = analyse(r);
        ASSERT_TRUE(payload.localConnectedDevices) << c.what;
        const auto& d = payload.localConnectedDevices->front();
        EXPECT_EQ(d.connectionQualityColor->quality, c.quality) << c.what;
        EXPECT_EQ(d.connectionQualityColor->color, c.colour) << c.what;
        EXPECT_EQ(d.averagePingTime, c.average) << c.what;
        EXPECT_EQ(d.notMeasuredReason, c.reason) << c.what;
        EXPECT_FALSE(d.isSubscriberRouter) << c.what << ": the router is not known";
        EXPECT_EQ(d.pingValues.has_value(), c.figures) << c.what;
        EXPECT_EQ(d.numPacketsSent.has_value(), c.figures && c.device.numPacketsSent) << c.what;
        expectRoundTrip(payload);
    }
}

TEST(AnalyseDevices, PlaceholdersAreNoValuesAndTheRouterIsMarked) {
    Report r;
    r.routerIPAddress = "10.0.0.1";
    LocalDevice router = device("10.0.0.1", {3, 3}, 0, 30);
    router.deviceMacAddress = "aa:bb:cc:00:11:22";
    router.deviceName = "gateway";
    LocalDevice phone = device("10.0.0.9", {0.1f}, 0, 30);
    phone.deviceMacAddress = "XX:XX:XX:XX:XX:XX";
    phone.deviceName = "Unknown";
    phone.manufacturer = "Unknown";
    phone.isSubscriberPhone = true;
    LocalDevice tcp = device("10.0.0.7", {0}, 0, 1);
    tcp.deviceMacAddress = "XX:XX:XX:XX:XX:XX";
    tcp.deviceName = "Hall Printer";
    tcp.manufacturer = "";
    r.localDevices = {router, phone, tcp};
    auto payload = analyse(r);
    const auto& devices = *payload.localConnectedDevices;
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].isSubscriberRouter, true);
    EXPECT_EQ(devices[0].deviceMacAddress, "aa:bb:cc:00:11:22");
    EXPECT_EQ(devices[1].isSubscriberRouter, false);
    EXPECT_EQ(devices[1].isSubscriberPhone, true);
    EXPECT_FALSE(devices[1].deviceMacAddress);
    EXPECT_FALSE(devices[1].deviceName);
    EXPECT_FALSE(devices[1].manufacturer);
    EXPECT_EQ(devices[2].deviceName, "Hall Printer");
    EXPECT_FALSE(devices[2].deviceMacAddress);
    EXPECT_FALSE(devices[2].manufacturer);
    // The router's MAC comes from its device entry.
    ASSERT_TRUE(payload.customerRouterDetails);
    EXPECT_EQ(payload.customerRouterDetails->routerMacAddress, "aa:bb:cc:00:11:22");
    EXPECT_EQ(payload.customerRouterDetails->routerIPAddress, "10.0.0.1");
}

TEST(AnalyseConnectivity, SummariesPortsAndLookups) {
    auto servers = [](int up, int down) {
        std::vector<ServerConnectivity> list;
        for (int i = 0; i < up; ++i)
            list.push_back({"up" + std::to_string(i), true});
        for (int i = 0; i < down; ++i)
            list.push_back({"down" + std::to_string(i), false});
        return list;
    };
    struct Case {
        int up, down;
        std::string status, colour;
    } cases[] = {
        {3, 0, "3 of 3 reachable", "green"},
        {2, 2, "2 of 4 reachable", "orange"},  // exactly half
        {1, 2, "1 of 3 reachable", "red"},
        {0, 1, "0 of 1 reachable", "red"},
    };
    std::vector<DNSLookup> lookups = {{"198.51.100.7", "a.example", "a.example"},
                                      {"2001:db8::7", "a.example", "a.example"},
                                      {"198.51.100.8", "b.example", "198.51.100.8"}};
    for (const auto& c : cases) {
        Report r;
        r.serverConnectivity = servers(c.up, c.down);
        r.dnsLookup = lookups;
        auto payload = analyse(r);
        ASSERT_TRUE(payload.basicConnectivity);
        const auto& summary = *payload.basicConnectivity->summary;
        EXPECT_EQ(summary.serverConnectivity->status, c.status);
        EXPECT_EQ(summary.serverConnectivity->color, c.colour);
        EXPECT_EQ(has(alertTypes(payload), "servers_unreachable"), c.down > 0) << c.status;
        EXPECT_FALSE(has(alertTypes(payload), "dns_lookup_failed")) << c.status;
        EXPECT_EQ(payload.basicConnectivity->servers->size(),
                  static_cast<std::size_t>(c.up + c.down));
    }

    Report r;
    r.serverConnectivity = servers(1, 0);
    r.portChecks = {{"53", "UDP", "DNS", true},    {"80", "TCP", "HTTP", true},
                    {"23", "TCP", "Telnet", true}, {"22", "TCP", "SSH", false},
                    {"x", "TCP", "broken", true},  {"443", "tcp", "lower case is UDP", true}};
    r.dnsLookup = {{"198.51.100.7", "a.example", "a.example"}};
    auto payload = analyse(r);
    const auto& basic = *payload.basicConnectivity;
    EXPECT_EQ(basic.tcp, (std::vector<std::int64_t>{80, 23}));
    EXPECT_FALSE(basic.udp) << "a UDP check shows nothing about the port";
    EXPECT_EQ(basic.summary->portChecks->status, "2 of 3 TCP ports open");
    EXPECT_EQ(basic.summary->portChecks->color, "red");
    ASSERT_EQ(basic.portChecks->size(), 6u);
    EXPECT_EQ((*basic.portChecks)[0].port, 53);
    EXPECT_FALSE((*basic.portChecks)[4].port);
    EXPECT_EQ(basic.summary->dnsLookup,
              (std::vector<std::string>{"a.example resolved to 198.51.100.7"}));
    auto types = alertTypes(payload);
    EXPECT_TRUE(has(types, "telnet_open"));
    EXPECT_TRUE(has(types, "dns_lookup_failed"));
    EXPECT_TRUE(has(actionTypes(payload), "telnet_open"));
    // The section's own alerts are the connectivity ones.
    std::vector<std::string> own;
    for (const auto& alert : *basic.alerts)
        own.push_back(*alert.alertType);
    EXPECT_EQ(own, (std::vector<std::string>{"dns_lookup_failed", "telnet_open"}));

    Report states;
    states.portChecks = {{"53", "UDP", "DNS", true, "open"},
                         {"123", "UDP", "NTP", false, "closed"},
                         {"5351", "UDP", "NAT-PMP", false, "no answer"},
                         {"80", "TCP", "HTTP", true, "open"}};
    auto stated = *analyse(states).basicConnectivity;
    EXPECT_EQ(stated.udp, std::vector<std::int64_t>{53}) << "only what answered is open";
    EXPECT_EQ((*stated.portChecks)[1].portState, "closed");
    EXPECT_EQ((*stated.portChecks)[2].portState, "no answer");
    EXPECT_EQ(stated.tcp, std::vector<std::int64_t>{80});

    Report quiet;
    quiet.portChecks = {{"80", "TCP", "HTTP", false}};
    auto closed = analyse(quiet);
    EXPECT_EQ(closed.basicConnectivity->summary->portChecks->color, "grey");
    EXPECT_EQ(closed.basicConnectivity->tcp, std::vector<std::int64_t>{});
    EXPECT_TRUE(has(alertTypes(closed), "dns_lookup_failed")) << "the step ran, nothing resolved";
}

namespace {

Trace trace(std::string destination, std::vector<std::string> hops) {
    Trace t{std::move(destination), {}};
    for (auto& ip : hops)
        t.hops.push_back({ip, "name", {3, 4}});
    return t;
}

}  // namespace

TEST(AnalyseTopology, DoubleNatFromTheFirstHopsOfTheTraces) {
    struct Case {
        const char* what;
        std::vector<Trace> traces;
        std::optional<bool> doubleNat;  // none: the record cannot tell
        std::vector<std::string> natHops, others;
        std::string location, alert, action;
    } cases[] = {
        {"one router",
         {trace("198.51.100.7", {"192.168.1.1", "198.51.100.1", "198.51.100.7"})},
         false,
         {},
         {},
         "",
         "",
         ""},
        {"a second private router at home",
         {trace("198.51.100.7", {"192.168.1.1", "192.168.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "192.168.0.1"},
         {"192.168.0.1"},
         "home",
         "double_nat",
         "double_nat"},
        {"a repeated router hop is one hop",
         {trace("198.51.100.7", {"192.168.1.1", "192.168.1.1", "198.51.100.1"})},
         false,
         {},
         {},
         "",
         "",
         ""},
        {"CGNAT hop",
         {trace("198.51.100.7", {"192.168.1.1", "100.64.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "100.64.0.1"},
         {"100.64.0.1"},
         "provider",
         "provider_nat",
         "carrier_grade_nat"},
        {"DS-Lite hop",
         {trace("198.51.100.7", {"192.168.1.1", "192.0.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "192.0.0.1"},
         {"192.0.0.1"},
         "provider",
         "provider_nat",
         "carrier_grade_nat"},
        {"a private hop inside the provider's network is no NAT at home",
         {trace("198.51.100.7", {"192.168.1.1", "100.64.0.1", "10.20.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "100.64.0.1"},
         {"100.64.0.1", "10.20.0.1"},
         "provider",
         "provider_nat",
         "carrier_grade_nat"},
        {"private hops after the first public one do not count",
         {trace("198.51.100.7", {"192.168.1.1", "198.51.100.1", "10.9.9.9", "198.51.100.7"})},
         false,
         {},
         {},
         "",
         "",
         ""},
        {"no public hop: unknown, not no",
         {trace("10.1.1.1", {"192.168.1.1", "10.0.0.1", "10.1.1.1"})},
         std::nullopt,
         {},
         {},
         "",
         "",
         ""},
        {"the destination is no router on the way",
         {trace("10.1.1.1", {"192.168.1.1", "10.1.1.1", "198.51.100.1"})},
         false,
         {},
         {},
         "",
         "",
         ""},
        {"unusable hops count as neither",
         {trace("198.51.100.7", {"192.168.1.1", "", "*", "169.254.1.1", "198.51.100.1"})},
         false,
         {},
         {},
         "",
         "",
         ""},
        {"hops listed once across traces",
         {trace("198.51.100.7", {"192.168.1.1", "10.0.0.1", "198.51.100.1"}),
          trace("198.51.100.8", {"192.168.1.1", "10.0.0.1", "198.51.100.2"})},
         true,
         {"192.168.1.1", "10.0.0.1"},
         {"10.0.0.1"},
         "home",
         "double_nat",
         "double_nat"},
    };
    for (const auto& c : cases) {
        Report r;
        r.routerIPAddress = "192.168.1.1";
        r.traceroute = c.traces;
        auto payload = analyse(r);
        ASSERT_TRUE(payload.networkTopology) << c.what;
        const auto& topology = *payload.networkTopology;
        EXPECT_EQ(topology.routerIPAddress, "192.168.1.1") << c.what;
        EXPECT_EQ(topology.otherRouters, c.others) << c.what;
        if (!c.doubleNat) {
            EXPECT_FALSE(topology.doubleNatDetected) << c.what;
        } else {
            ASSERT_TRUE(topology.doubleNatDetected) << c.what;
            EXPECT_EQ(topology.doubleNatDetected->isDoubleNat, c.doubleNat) << c.what;
            EXPECT_EQ(topology.doubleNatDetected->doubleNatHop, c.natHops) << c.what;
            EXPECT_EQ(topology.doubleNatDetected->natLocation.value_or(""), c.location) << c.what;
        }
        auto alerts = alertTypes(payload);
        EXPECT_EQ(has(alerts, "double_nat"), c.alert == "double_nat") << c.what;
        EXPECT_EQ(has(alerts, "provider_nat"), c.alert == "provider_nat") << c.what;
        auto actions = actionTypes(payload);
        EXPECT_EQ(has(actions, "double_nat"), c.action == "double_nat") << c.what;
        EXPECT_EQ(has(actions, "carrier_grade_nat"), c.action == "carrier_grade_nat") << c.what;
        ASSERT_TRUE(payload.traceroute) << c.what;
        EXPECT_EQ(payload.traceroute->size(), c.traces.size()) << c.what;
        expectRoundTrip(payload);
    }
}

TEST(AnalyseTopology, TheRoutersWanAddressDecides) {
    Trace secondPrivate = trace("198.51.100.7", {"192.168.1.1", "10.0.0.1", "198.51.100.1"});
    Trace plain = trace("198.51.100.7", {"192.168.1.1", "198.51.100.1"});
    Trace nowhere = trace("10.1.1.1", {"192.168.1.1", "10.1.1.1"});
    struct Case {
        const char* what;
        std::optional<std::string> wan, publicAddress;
        std::vector<Trace> traces;
        std::optional<bool> doubleNat;
        std::string location, alert;
    } cases[] = {
        {"public WAN, the public address: the private hop is the provider's",
         "198.51.100.9",
         "198.51.100.9",
         {secondPrivate},
         false,
         "",
         ""},
        {"shared WAN: the provider's NAT",
         "100.64.7.7",
         "198.51.100.9",
         {plain},
         true,
         "provider",
         "provider_nat"},
        {"DS-Lite WAN", "192.0.0.2", "198.51.100.9", {nowhere}, true, "provider", "provider_nat"},
        {"private WAN, no second router seen: the provider's",
         "10.44.0.2",
         "198.51.100.9",
         {plain},
         true,
         "provider",
         "provider_nat"},
        {"private WAN behind a second router at home",
         "10.0.0.2",
         "198.51.100.9",
         {secondPrivate},
         true,
         "home",
         "double_nat"},
        {"public WAN that is not the public address settles nothing",
         "198.51.100.20",
         "198.51.100.9",
         {nowhere},
         std::nullopt,
         "",
         ""},
        {"no WAN, no public hop: unknown",
         std::nullopt,
         "198.51.100.9",
         {nowhere},
         std::nullopt,
         "",
         ""},
    };
    for (const auto& c : cases) {
        Report r;
        r.routerIPAddress = "192.168.1.1";
        r.routerWanIPAddress = c.wan;
        r.userPublicIpAddress = c.publicAddress;
        r.traceroute = c.traces;
        auto payload = analyse(r);
        const auto& nat = payload.networkTopology->doubleNatDetected;
        EXPECT_EQ(nat.has_value(), c.doubleNat.has_value()) << c.what;
        if (nat && c.doubleNat) {
            EXPECT_EQ(nat->isDoubleNat, c.doubleNat) << c.what;
            EXPECT_EQ(nat->natLocation.value_or(""), c.location) << c.what;
        }
        auto alerts = alertTypes(payload);
        EXPECT_EQ(has(alerts, "double_nat"), c.alert == "double_nat") << c.what;
        EXPECT_EQ(has(alerts, "provider_nat"), c.alert == "provider_nat") << c.what;
        EXPECT_EQ(payload.customerRouterDetails->routerWanIPAddress, c.wan) << c.what;
    }
}

TEST(AnalyseAlerts, RouterLossLatencyAndAddresses) {
    struct Case {
        const char* what;
        Report record;
        std::vector<std::string> present, absent;
    };
    auto withRouterQuality = [](std::int64_t dropped) {
        Report r;
        r.routerIPAddress = "192.168.1.1";
        r.dnsRawPingResults = {host("Others", {2, 2}, dropped, 100, "192.168.1.1")};
        return r;
    };
    auto withRouterDevice = [](std::int64_t dropped) {
        Report r;
        r.routerIPAddress = "192.168.1.1";
        r.localDevices = {device("192.168.1.1", {2}, dropped, 100)};
        return r;
    };
    auto withLatencies = [](std::vector<float> averages) {
        Report r;
        for (float a : averages)
            r.dnsRawPingResults.push_back(host("Site", {a, a}));
        return r;
    };
    auto withPublic = [](std::string address) {
        Report r;
        r.userPublicIpAddress = address;
        return r;
    };
    Case cases[] = {
        {"router loss exactly 5 %", withRouterQuality(5), {}, {"router_packet_loss"}},
        {"router loss 6 %", withRouterQuality(6), {"router_packet_loss"}, {}},
        {"router loss from its device entry", withRouterDevice(6), {"router_packet_loss"}, {}},
        // G.114's 150 ms is one-way: half the median round trip is compared with it.
        {"median round trip exactly 300", withLatencies({20, 300, 900}), {}, {"high_latency"}},
        {"median round trip above 300", withLatencies({20, 320, 330}), {"high_latency"}, {}},
        {"one far host does not decide", withLatencies({20, 30, 900}), {}, {"high_latency"}},
        {"even count: mean of the middle two",
         withLatencies({290, 310.02f, 320, 10}),
         {"high_latency"},
         {}},
        {"two hosts have no median", withLatencies({700, 900}), {}, {"high_latency"}},
        {"shared public address", withPublic("100.64.3.4"), {"no_public_address"}, {}},
        {"private public address", withPublic("192.168.7.7"), {"no_public_address"}, {}},
        {"a public address", withPublic("203.0.113.5"), {}, {"no_public_address"}},
        {"no public address known", Report{}, {}, {"no_public_address", "upnp_enabled"}},
    };
    for (const auto& c : cases) {
        auto payload = analyse(c.record);
        auto types = alertTypes(payload);
        for (const auto& type : c.present)
            EXPECT_TRUE(has(types, type)) << c.what << ": " << type;
        for (const auto& type : c.absent)
            EXPECT_FALSE(has(types, type)) << c.what << ": " << type;
        EXPECT_EQ(has(actionTypes(payload), "router_packet_loss"), has(types, "router_packet_loss"))
            << c.what;
    }
}

TEST(AnalyseRecord, AnEmptyRecordGivesOnlyWhatItSays) {
    auto payload = analyse(Report{});
    EXPECT_FALSE(payload.customerDetails);
    EXPECT_FALSE(payload.customerInternetSpeed);
    EXPECT_FALSE(payload.basicConnectivity);
    EXPECT_FALSE(payload.localConnectedDevices);
    EXPECT_FALSE(payload.customerRouterDetails);
    EXPECT_FALSE(payload.networkTopology);
    EXPECT_FALSE(payload.userWifiNetwork);
    EXPECT_FALSE(payload.connectionQuality);
    EXPECT_FALSE(payload.traceroute);
    EXPECT_FALSE(payload.routerUsageDuringScan);
    EXPECT_FALSE(payload.networkCongestion);
    EXPECT_EQ(payload.alerts, std::vector<HLVReportAlert>{});
    EXPECT_EQ(payload.actions, std::vector<HLVReportAction>{});
    EXPECT_EQ(payload.incompleteAnalysis, true);
    // The duration is always written; nothing else of the scan's details is there.
    ASSERT_TRUE(payload.sdkDetails);
    EXPECT_EQ(payload.sdkDetails->toJson().dump(), R"({"duration":0})");
    expectRoundTrip(payload);
}

TEST(AnalyseRecord, ARecordWithOnlyARouter) {
    Report r;
    r.routerIPAddress = "192.168.1.1";
    r.friendlyName = "Home Gateway";
    r.manufacturer = "Maker";
    auto payload = analyse(r);
    ASSERT_TRUE(payload.customerRouterDetails);
    EXPECT_EQ(payload.customerRouterDetails->routerIPAddress, "192.168.1.1");
    EXPECT_EQ(payload.customerRouterDetails->friendlyName, "Home Gateway");
    EXPECT_EQ(payload.customerRouterDetails->manufacturer, "Maker");
    EXPECT_FALSE(payload.customerRouterDetails->routerMacAddress);
    ASSERT_TRUE(payload.networkTopology);
    EXPECT_EQ(payload.networkTopology->toJson().dump(), R"({"router_ip_address":"192.168.1.1"})");
    EXPECT_EQ(alertTypes(payload), std::vector<std::string>{"upnp_enabled"});
    EXPECT_EQ(payload.alerts->front().severity, "information");
    EXPECT_FALSE(payload.basicConnectivity);
    EXPECT_FALSE(payload.localConnectedDevices);
    EXPECT_EQ(payload.incompleteAnalysis, true);
    expectRoundTrip(payload);
    // Without a device entry for it, the gateway's MAC from the neighbour table.
    r.routerMacAddress = "02:00:5e:10:00:01";
    EXPECT_EQ(analyse(r).customerRouterDetails->routerMacAddress, "02:00:5e:10:00:01");
}

TEST(AnalyseRecord, IncompleteWhenAPartIsMissing) {
    Report full;
    full.networkSpeedDown = 50;
    full.networkSpeedDownSegments = {50};
    full.dnsRawPingResults = {host("Site", {20})};
    full.localDevices = {device("10.0.0.5", {2}, 0, 30)};
    full.traceroute = {{"198.51.100.7", {{"10.0.0.1", "n", {1}}}}};
    EXPECT_EQ(analyse(full).incompleteAnalysis, false);
    auto without = [&](auto change) {
        Report r = full;
        change(r);
        return analyse(r).incompleteAnalysis;
    };
    // The last sample alone is the test's figure: only without both is the speed missing.
    EXPECT_EQ(without([](Report& r) { r.networkSpeedDown.reset(); }), false);
    EXPECT_EQ(without([](Report& r) {
                  r.networkSpeedDown.reset();
                  r.networkSpeedDownSegments.clear();
              }),
              true);
    EXPECT_EQ(without([](Report& r) { r.dnsRawPingResults.clear(); }), true);
    EXPECT_EQ(without([](Report& r) { r.localDevices.clear(); }), true);
    EXPECT_EQ(without([](Report& r) { r.traceroute.clear(); }), true);
    EXPECT_EQ(analyse(full).missingParts, std::vector<std::string>{});
    Report part = full;
    part.networkSpeedDown.reset();
    part.networkSpeedDownSegments.clear();
    part.traceroute.clear();
    EXPECT_EQ(analyse(part).missingParts,
              (std::vector<std::string>{"speed test", "path to the Internet"}));
}

TEST(AnalyseRecord, HopTimesInMillisecondsAndNamesAreCarriedOver) {
    Report r;
    TraceHop hop{"192.168.1.1", "dest.example", {0, 0, 1}};
    hop.rttMs = std::vector<std::optional<double>>{0.42, std::nullopt, 1.5, -2.0,
                                                   std::numeric_limits<double>::quiet_NaN()};
    hop.hopName = "router.home.arpa";
    TraceHop older{"198.51.100.1", "dest.example", {7}};
    r.traceroute = {{"198.51.100.7", {hop, older}}};
    auto payload = analyse(r);
    const auto& hops = *payload.traceroute->front().hops;
    EXPECT_EQ(hops[0].rttMs, (std::vector<std::optional<double>>{0.42, std::nullopt, 1.5,
                                                                 std::nullopt, std::nullopt}));
    EXPECT_EQ(hops[0].hopName, "router.home.arpa");
    EXPECT_EQ(hops[0].rttValues, (std::vector<std::int64_t>{0, 0, 1}));
    EXPECT_FALSE(hops[1].rttMs) << "an older record has none";
    EXPECT_FALSE(hops[1].hopName);
    EXPECT_NE(payload.toJson().dump().find(R"("rtt_ms":[0.42,null,1.5,null,null])"),
              std::string::npos);
    expectRoundTrip(payload);
}

TEST(AnalyseRecord, NonFiniteAndNegativeNumbersAreIgnoredNeverEncoded) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    Report r;
    r.duration = -4;
    r.gpsLatitude = nan;
    r.gpsLongitude = -inf;
    r.networkSpeedDown = inf;
    r.networkSpeedUp = -2;
    r.networkSpeedDownSegments = {nan, inf, -inf};
    r.dnsRawPingResults = {host("Site", {kNaN, kInf, -kInf, -3}, -1, -1)};
    r.localDevices = {device("10.0.0.5", {kNaN, std::numeric_limits<float>::max()}, -2, 30)};
    r.traceroute = {{"198.51.100.7", {{"10.0.0.1", "n", {-1, 4}}}}};
    auto payload = analyse(r);
    EXPECT_FALSE(payload.customerInternetSpeed);
    EXPECT_FALSE(payload.sdkDetails);
    const auto& q = payload.connectionQuality->front();
    EXPECT_EQ(q.pingValues, std::vector<double>{});
    EXPECT_FALSE(q.averagePingTime || q.jitter || q.packetsDropped || q.numPacketsSent);
    EXPECT_EQ(q.connectionQualityColor->quality, "Not measured");
    const auto& d = payload.localConnectedDevices->front();
    ASSERT_EQ(d.pingValues->size(), 1u);
    EXPECT_FALSE(d.averagePingTime) << "an inconsistent series has no average";
    EXPECT_EQ(d.connectionQualityColor->color, "grey");
    EXPECT_EQ((*payload.traceroute)[0].hops->front().rttValues, std::vector<std::int64_t>{4});
    std::string json = payload.toJson().dump();
    EXPECT_EQ(json.find("null"), std::string::npos) << json;
    expectRoundTrip(payload);
}

TEST(AnalyseRecord, DetailsAndWifiAreCarriedOver) {
    Report r = Report::initial();
    r.key = "customer-1";
    r.lastKnownPublicIP = "203.0.113.5";
    r.userPublicIpAddress = "203.0.113.5";
    r.gpsLatitude = 52.52;
    r.gpsLongitude = 13.405;
    r.duration = 97;
    r.ssids = {{"Home", "192.168.1.20", "Not Found"}};
    auto payload = analyse(r);
    EXPECT_EQ(payload.customerDetails->key, "customer-1");
    EXPECT_EQ(payload.customerDetails->lastKnownPublicIP, "203.0.113.5");
    const auto& sdk = *payload.sdkDetails;
    EXPECT_EQ(sdk.start, r.start);
    EXPECT_EQ(sdk.duration, 97);
    EXPECT_EQ(sdk.platform, r.platform);
    EXPECT_EQ(sdk.app, r.app);
    EXPECT_EQ(sdk.kestrelSDK, r.kestrelSDK);
    EXPECT_EQ(sdk.userPublicUpAddress, "203.0.113.5");
    EXPECT_EQ(sdk.gpsLatitude, 52.52);
    EXPECT_EQ(sdk.gpsLongitude, 13.405);
    ASSERT_TRUE(payload.userWifiNetwork);
    EXPECT_EQ(payload.userWifiNetwork->ssid, "Home");
    EXPECT_EQ(payload.userWifiNetwork->ssidIP, "192.168.1.20");
    EXPECT_FALSE(payload.userWifiNetwork->bssid) << "\"Not Found\" is no BSSID";
    expectRoundTrip(payload);
}
