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
    } cases[] = {
        {"average exactly 50", {50, 50}, 0, 30, 50, 0, "Good", "green"},
        {"average just above 50", {50.01f, 50.01f}, 0, 30, 50.01, 0, "Fair", "orange"},
        {"jitter exactly 10", {10, 20}, 0, 30, 15, 10, "Good", "green"},
        {"jitter just above 10", {10, 20.02f}, 0, 30, 15.01, 10.02, "Fair", "orange"},
        {"loss exactly 1 %", {20, 20}, 1, 100, 20, 0, "Good", "green"},
        {"loss 2 %", {20, 20}, 2, 100, 20, 0, "Fair", "orange"},
        {"loss exactly 5 %", {20, 20}, 5, 100, 20, 0, "Fair", "orange"},
        {"loss 6 %", {20, 20}, 6, 100, 20, 0, "Poor", "red"},
        {"average exactly 150", {150, 150}, 0, 30, 150, 0, "Fair", "orange"},
        {"average just above 150", {150.01f, 150.01f}, 0, 30, 150.01, 0, "Poor", "red"},
        {"jitter exactly 30", {0, 30, 0}, 0, 30, 10, 30, "Fair", "orange"},
        {"jitter above 30", {0, 31, 0}, 0, 30, 10.33, 31, "Poor", "red"},
        {"one value: no jitter", {12.5f}, 29, 30, 12.5, std::nullopt, "Poor", "red"},
        {"no values", {}, 30, 30, std::nullopt, std::nullopt, "Unreachable", "red"},
        {"unusable values left out", {kNaN, 20, -1, kInf, 22}, 0, 30, 21, 2, "Good", "green"},
        {"dropped above sent: loss unknown", {20, 20}, 40, 30, 20, 0, "Good", "green"},
        {"nothing sent: loss unknown", {20, 20}, 0, 0, 20, 0, "Good", "green"},
        {"negative counts: loss unknown", {20, 20}, -3, -30, 20, 0, "Good", "green"},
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
        EXPECT_EQ(q.isSubscriberRouter, false) << c.what;
        EXPECT_EQ(q.layerRanking, 2) << c.what;
        EXPECT_EQ(q.packetsDropped.has_value(), c.dropped >= 0) << c.what;
        EXPECT_EQ(q.numPacketsSent.has_value(), c.sent >= 0) << c.what;
        for (double v : q.pingValues.value_or(std::vector<double>{}))
            EXPECT_TRUE(std::isfinite(v) && v >= 0) << c.what;
        expectRoundTrip(payload);
    }
}

TEST(AnalyseQuality, TheRouterEntryIsRankedFirstAndJudgedAsTheHomeNetwork) {
    Report r;
    r.routerIPAddress = "192.168.1.1";
    r.dnsRawPingResults = {host("Resolver", {20, 20}),
                           host("Others", {20, 20}, 0, 30, "192.168.1.1"),
                           host("Unnamed", {4, 4}, 0, 30, "192.168.1.1")};
    auto quality = *analyse(r).connectionQuality;
    ASSERT_EQ(quality.size(), 3u);
    EXPECT_EQ(quality[0].isSubscriberRouter, false);
    EXPECT_EQ(quality[0].layerRanking, 2);
    EXPECT_EQ(quality[0].connectionQualityColor->color, "green");  // 20 ms is fine far away
    EXPECT_EQ(quality[1].isSubscriberRouter, true);
    EXPECT_EQ(quality[1].layerRanking, 1);
    EXPECT_EQ(quality[1].connectionQualityColor->color, "orange");  // ... not one hop away
    EXPECT_EQ(quality[2].isSubscriberRouter, true);                 // by its address
    EXPECT_EQ(quality[2].connectionQualityColor->color, "green");
}

TEST(AnalyseDevices, HomeNetworkBoundsAndTcpOnlyDevices) {
    struct Case {
        const char* what;
        LocalDevice device;
        std::string quality, colour;
        std::optional<double> average;
    } cases[] = {
        {"average exactly 10", device("10.0.0.5", {10, 10}, 0, 30), "Good", "green", 10},
        {"average above 10", device("10.0.0.5", {10.01f, 10.01f}, 0, 30), "Fair", "orange", 10.01},
        {"average exactly 50", device("10.0.0.5", {50}, 0, 30), "Fair", "orange", 50},
        {"average above 50", device("10.0.0.5", {50.01f}, 0, 30), "Poor", "red", 50.01},
        {"loss exactly 1 %", device("10.0.0.5", {2}, 1, 100), "Good", "green", 2},
        {"loss exactly 5 %", device("10.0.0.5", {2}, 5, 100), "Fair", "orange", 2},
        {"loss above 5 %", device("10.0.0.5", {2}, 6, 100), "Poor", "red", 2},
        {"jitter is not judged", device("10.0.0.5", {1, 9, 1}, 0, 30), "Good", "green", 3.67},
        {"no answer", device("10.0.0.5", {}, 30, 30), "Unreachable", "red", std::nullopt},
        {"no counts", device("10.0.0.5", {3}, std::nullopt, std::nullopt), "Good", "green", 3},
        {"found only by TCP", device("10.0.0.6", {0}, 0, 1), "Not measured", "grey", std::nullopt},
        {"found only by TCP, timed", device("10.0.0.6", {87}, 0, 1), "Not measured", "grey",
         std::nullopt},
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
        EXPECT_FALSE(d.isSubscriberRouter) << c.what << ": the router is not known";
        if (c.colour == "grey") {
            EXPECT_FALSE(d.pingValues || d.packetsDropped || d.numPacketsSent) << c.what;
        }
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

    Report quiet;
    quiet.portChecks = {{"80", "TCP", "HTTP", false}};
    auto closed = analyse(quiet);
    EXPECT_EQ(closed.basicConnectivity->summary->portChecks->color, "grey");
    EXPECT_EQ(closed.basicConnectivity->tcp, std::vector<std::int64_t>{});
    EXPECT_TRUE(has(alertTypes(closed), "dns_lookup_failed")) << "the step ran, nothing resolved";
}

TEST(AnalyseTopology, DoubleNatFromTheFirstHopsOfTheTraces) {
    auto trace = [](std::string destination, std::vector<std::string> hops) {
        Trace t{std::move(destination), {}};
        for (auto& ip : hops)
            t.hops.push_back({ip, "name", {3, 4}});
        return t;
    };
    struct Case {
        const char* what;
        std::vector<Trace> traces;
        bool doubleNat;
        std::vector<std::string> natHops, others;
        std::string action;
    } cases[] = {
        {"one router",
         {trace("198.51.100.7", {"192.168.1.1", "198.51.100.1", "198.51.100.7"})},
         false,
         {},
         {},
         ""},
        {"a second private router",
         {trace("198.51.100.7", {"192.168.1.1", "192.168.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "192.168.0.1"},
         {"192.168.0.1"},
         "double_nat"},
        {"the provider's shared space",
         {trace("198.51.100.7", {"192.168.1.1", "100.64.0.1", "198.51.100.1"})},
         true,
         {"192.168.1.1", "100.64.0.1"},
         {"100.64.0.1"},
         "carrier_grade_nat"},
        {"private hops after the first public one do not count",
         {trace("198.51.100.7", {"192.168.1.1", "198.51.100.1", "10.9.9.9", "198.51.100.7"})},
         false,
         {},
         {},
         ""},
        {"never public: may end at a private destination",
         {trace("10.1.1.1", {"192.168.1.1", "10.0.0.1", "10.1.1.1"})},
         false,
         {},
         {},
         ""},
        {"the destination is no router on the way",
         {trace("10.1.1.1", {"192.168.1.1", "10.1.1.1", "198.51.100.1"})},
         false,
         {},
         {},
         ""},
        {"unusable hops count as neither",
         {trace("198.51.100.7", {"192.168.1.1", "", "*", "169.254.1.1", "198.51.100.1"})},
         false,
         {},
         {},
         ""},
        {"hops listed once across traces",
         {trace("198.51.100.7", {"192.168.1.1", "10.0.0.1", "198.51.100.1"}),
          trace("198.51.100.8", {"192.168.1.1", "10.0.0.1", "198.51.100.2"})},
         true,
         {"192.168.1.1", "10.0.0.1"},
         {"10.0.0.1"},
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
        ASSERT_TRUE(topology.doubleNatDetected) << c.what;
        EXPECT_EQ(topology.doubleNatDetected->isDoubleNat, c.doubleNat) << c.what;
        EXPECT_EQ(topology.doubleNatDetected->doubleNatHop, c.natHops) << c.what;
        EXPECT_EQ(has(alertTypes(payload), "double_nat"), c.doubleNat) << c.what;
        auto actions = actionTypes(payload);
        EXPECT_EQ(has(actions, "double_nat"), c.action == "double_nat") << c.what;
        EXPECT_EQ(has(actions, "carrier_grade_nat"), c.action == "carrier_grade_nat") << c.what;
        ASSERT_TRUE(payload.traceroute) << c.what;
        EXPECT_EQ(payload.traceroute->size(), c.traces.size()) << c.what;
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
        {"router loss exactly 5 %", withRouterQuality(5), {"upnp_enabled"}, {"router_packet_loss"}},
        {"router loss 6 %", withRouterQuality(6), {"router_packet_loss"}, {}},
        {"router loss from its device entry", withRouterDevice(6), {"router_packet_loss"}, {}},
        {"median latency exactly 100", withLatencies({20, 100, 300}), {}, {"high_latency"}},
        {"median latency above 100", withLatencies({20, 120, 130}), {"high_latency"}, {}},
        {"one far host does not decide", withLatencies({20, 30, 900}), {}, {"high_latency"}},
        {"even count: mean of the middle two",
         withLatencies({90, 110.02f, 120, 10}),
         {"high_latency"},
         {}},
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
    EXPECT_FALSE(payload.basicConnectivity);
    EXPECT_FALSE(payload.localConnectedDevices);
    EXPECT_EQ(payload.incompleteAnalysis, true);
    expectRoundTrip(payload);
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
    EXPECT_EQ(without([](Report& r) { r.networkSpeedDown.reset(); }), true);
    EXPECT_EQ(without([](Report& r) { r.dnsRawPingResults.clear(); }), true);
    EXPECT_EQ(without([](Report& r) { r.localDevices.clear(); }), true);
    EXPECT_EQ(without([](Report& r) { r.traceroute.clear(); }), true);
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
    EXPECT_EQ(q.connectionQualityColor->quality, "Unreachable");
    const auto& d = payload.localConnectedDevices->front();
    ASSERT_EQ(d.pingValues->size(), 1u);
    EXPECT_TRUE(std::isfinite(*d.averagePingTime));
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
