#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "halvane/base/text.hpp"
#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"
#include "tests/support/utf8_cases.hpp"

using namespace halvane;
using nlohmann::json;

namespace {

HLVReportPayload decodePayload(const std::string& text) {
    auto decoded = HLVReportPayload::fromJson(text);
    EXPECT_TRUE(decoded) << text << " -> " << (decoded ? "" : decoded.error().message);
    return decoded ? decoded.value() : HLVReportPayload{};
}

}  // namespace

TEST(Payload, EmptyObjectDecodesToAllAbsentAndEncodesBackEmpty) {
    auto payload = decodePayload("{}");
    EXPECT_EQ(payload, HLVReportPayload{});
    EXPECT_EQ(payload.toJson().dump(), "{}");
}

TEST(Payload, UdpAndTcpAreLenientAndOnlyThey) {
    struct Case {
        const char* udp;
        std::optional<std::vector<std::int64_t>> expected;
    } cases[] = {
        {R"(["22", 80, null, "x"])", std::vector<std::int64_t>{22, 80}},
        {R"([80, "443", "x", 53.9, -7.9, "+5", "-6", " 1", "", true, [1], {"a":1}])",
         std::vector<std::int64_t>{80, 443, 53, -7, 5, -6}},
        {R"([1e300, "99999999999999999999", 18446744073709551615])", std::vector<std::int64_t>{}},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto payload = decodePayload(std::string(R"({"basic_connectivity":{"udp":)") + c.udp +
                                     R"(,"tcp":)" + c.udp + "}}");
        ASSERT_TRUE(payload.basicConnectivity) << c.udp;
        EXPECT_EQ(payload.basicConnectivity->udp, c.expected) << c.udp;
        EXPECT_EQ(payload.basicConnectivity->tcp, c.expected) << c.udp;
    }
    auto missing = decodePayload(R"({"basic_connectivity":{}})");
    EXPECT_FALSE(missing.basicConnectivity->udp);
    auto encoded = decodePayload(R"({"basic_connectivity":{"udp":["22",80]}})").toJson();
    EXPECT_EQ(encoded["basic_connectivity"]["udp"], json::parse("[22,80]"));
}

TEST(Payload, WrongTypesFailTheWholePayload) {
    const char* bad[] = {
        R"({"basic_connectivity":{"firewall":{"alerts":[{"alert_type":"x"}]}}})",
        R"({"basic_connectivity":{"port_checks":[{"port":"80"}]}})",
        R"({"sdk_details":{"duration":1.5}})",
        R"({"sdk_details":{"duration":"3"}})",
        R"({"incomplete_analysis":"true"})",
        R"({"alerts":{}})",
        R"({"customer_internet_speed":{"network_speed_down":"12"}})",
        R"({"customer_details":{"last_known_public_ip_details":{"a":1}}})",
        R"([])",
        R"({"sdk_details":)",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(HLVReportPayload::fromJson(text)) << text;
    }
}

TEST(Payload, IntegralNumbersDecodeAsDoublesAndIntegralFloatsAsIntegers) {
    auto payload = decodePayload(
        R"({"customer_internet_speed":{"network_speed_down":42,"network_speed_up":1.5},
            "sdk_details":{"duration":7.0},"basic_connectivity":{"firewall":{"alerts":{"alert_type":"t"}}}})");
    EXPECT_EQ(payload.customerInternetSpeed->networkSpeedDown, 42.0);
    EXPECT_EQ(payload.customerInternetSpeed->networkSpeedUp, 1.5);
    EXPECT_EQ(payload.sdkDetails->duration, 7);
    EXPECT_EQ(payload.basicConnectivity->firewall->alerts->alertType, "t");
}

TEST(Payload, RecognitionHoldsAnyValue) {
    auto payload = decodePayload(
        R"({"customer_router_details":{"router_details":{"mac":"aa","recognition":
            {"s":"text","d":2.5,"l":["a",3],"b":true,"n":null,"i":7,"o":{"k":[]}}}}})");
    const auto& r = payload.customerRouterDetails->routerDetails->recognition.value();
    EXPECT_EQ(std::get<std::string>(r.at("s").value), "text");
    EXPECT_EQ(std::get<double>(r.at("d").value), 2.5);
    const auto& list = std::get<AnyCodable::List>(r.at("l").value);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<std::string>(list[0].value), "a");
    EXPECT_EQ(std::get<std::int64_t>(list[1].value), 3);
    EXPECT_EQ(std::get<bool>(r.at("b").value), true);
    EXPECT_FALSE(r.at("n").hasValue());
    EXPECT_EQ(std::get<std::int64_t>(r.at("i").value), 7);
    // Lists and maps encode back as themselves; no value as null.
    auto back = payload.toJson()["customer_router_details"]["router_details"]["recognition"];
    EXPECT_EQ(back, json::parse(R"({"s":"text","d":2.5,"l":["a",3],"b":true,"n":null,"i":7,
                                    "o":{"k":[]}})"));
}

TEST(Payload, QualityIsTheFirstConnectionQualityEntry) {
    auto payload =
        decodePayload(R"({"customer_internet_speed":{"connection_quality":{"Good":"green"}}})");
    auto quality = payload.customerInternetSpeed->quality();
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->first, "Good");
    EXPECT_EQ(quality->second, "green");
    EXPECT_FALSE(decodePayload(R"({"customer_internet_speed":{"connection_quality":{}}})")
                     .customerInternetSpeed->quality());
    EXPECT_FALSE(
        decodePayload(R"({"customer_internet_speed":{}})").customerInternetSpeed->quality());
}

TEST(Report, NothingMeasuredWritesOnlyTheAlwaysKeysAndPresentTexts) {
    Report report = Report::initial();
    report.key = "k";
    auto encoded = json::parse(report.encode());
    std::set<std::string> keys;
    for (const auto& [k, v] : encoded.items())
        keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{
                        "key", "app", "isp", "duration", "server_connectivity",
                        "network_speed_up_segments", "network_speed_down_segments", "port_checks",
                        "dns_lookup", "traceroute", "local_devices", "dns_raw_ping_results",
                        "ssids", "start", "platform", "kestrel_sdk"}));
    for (const char* list : {"server_connectivity", "traceroute", "ssids", "local_devices"}) {
        EXPECT_EQ(encoded[list], json::array()) << list;
    }
    EXPECT_EQ(encoded["app"], "Halvane");
    EXPECT_EQ(encoded["isp"], "Tessaro by Corvasse");
    EXPECT_EQ(encoded["platform"], "Linux");
    EXPECT_EQ(encoded["kestrel_sdk"], "v1.0");
    EXPECT_EQ(encoded["duration"], 0);
}

TEST(Report, RoundTripTimesAreWrittenAsTheirShortestDecimalText) {
    Report report;
    report.userPublicIpAddress = "203.0.113.7";
    report.localDevices.push_back(
        LocalDevice{.deviceIP = "10.0.0.2", .pingValues = {12.35f, 0.1f}});
    report.dnsRawPingResults.push_back(QualityResult{.dnsName = "n",
                                                     .dnsIP = "10.0.0.1",
                                                     .packetsDropped = 1,
                                                     .numPacketsSent = 30,
                                                     .pingValues = {1.23f, 20.05f}});
    std::string text = report.encode();
    EXPECT_NE(text.find(R"("ping_values":[12.35,0.1])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("ping_values":[1.23,20.05])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("user_public_up_address":"203.0.113.7")"), std::string::npos);
    // Absent optionals of a device write no key, not null.
    auto device = json::parse(text)["local_devices"][0];
    EXPECT_EQ(device, json::parse(R"({"device_ip":"10.0.0.2","ping_values":[12.35,0.1]})"));
    EXPECT_EQ(text.find("\"network_speed_down\":"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(Report, StartUsesTheCalendarYearAndA24HourClock) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 28 December 2026 belongs to week-year 2027; 15:04 is "03" on a 12-hour clock.
    EXPECT_EQ(Report::formatStart(1798470245), "2026-12-28 15:04:05");
    EXPECT_EQ(Report::formatStart(1798761600), "2027-01-01 00:00:00");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ReportResponse, DataIsRequiredAndExtraMembersIgnored) {
    auto ok = ReportResponse::fromJson(R"({"data":"https://x/?verification_token=t","extra":[1]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data, "https://x/?verification_token=t");
    EXPECT_FALSE(ok->report);
    auto full = ReportResponse::fromJson(
        R"({"data":"d","report_id":"r","customer_id":"c","report":{"alerts":[{"alert_type":"a"}]}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->reportId, "r");
    EXPECT_EQ(full->customerId, "c");
    EXPECT_EQ(full->report->alerts->at(0).alertType, "a");
    for (const char* bad : {R"({"report":{}})", R"({"data":5})", R"({"data":null})",
                            R"({"data":"d","report":{"alerts":{}}})",
                            R"({"data":"d","report_id":1})", "", "[\"data\"]", "\xff\xfe"}) {
        EXPECT_FALSE(ReportResponse::fromJson(bad)) << bad;
    }
}

namespace {

// `depth` lists (or maps under "k") around a 1, as a backend's recognition value.
std::string nested(std::size_t depth, bool maps) {
    std::string open = maps ? "{\"k\":" : "[";
    std::string close = maps ? "}" : "]";
    std::string value;
    value.reserve(depth * (open.size() + 1) + 1);
    for (std::size_t i = 0; i < depth; ++i)
        value += open;
    value += "1";
    for (std::size_t i = 0; i < depth; ++i)
        value += close;
    return R"({"data":"d","report":{"customer_router_details":{"router_details":{"recognition":{"v":)" +
           value + "}}}}}";
}

}  // namespace

TEST(ReportResponse, RecognitionNestingIsBoundedAndTooDeepFailsAsADecodingError) {
    struct Case {
        std::size_t depth;
        bool maps;
        bool decodes;
    } cases[] = {
        {64, false, true}, {65, false, false},     {64, true, true},
        {65, true, false}, {100000, false, false}, {100000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.maps ? " maps" : " lists"));
        auto decoded = ReportResponse::fromJson(nested(c.depth, c.maps));
        ASSERT_EQ(static_cast<bool>(decoded), c.decodes)
            << (decoded ? "" : decoded.error().message);
        if (decoded) {
            // A value at the limit copies, compares and encodes back as itself.
            auto copy = *decoded->report;
            EXPECT_EQ(copy, *decoded->report);
            auto back = copy.toJson()["customer_router_details"]["router_details"]["recognition"];
            EXPECT_EQ(
                back.dump(),
                nlohmann::json::parse(nested(
                    c.depth,
                    c.maps))["report"]["customer_router_details"]["router_details"]["recognition"]
                    .dump());
        } else {
            EXPECT_NE(decoded.error().message.find("64"), std::string::npos)
                << decoded.error().message;
        }
    }
}

TEST(Report, PortStatesAndHopProbesWithoutAnswerAreWrittenAsTheyAre) {
    Report report;
    report.portChecks = {PortCheck{"53", "UDP", "DNS", true, "open"},
                         PortCheck{"123", "UDP", "NTP", false, "closed"},
                         PortCheck{"5353", "UDP", "mDNS", false, "no answer"},
                         PortCheck{"http", "TCP", "not a number", false, std::nullopt}};
    TraceHop near{"10.77.0.1", "Unknown", {0, 0, 12, 0, 0}};
    near.rttMs = std::vector<std::optional<double>>{0.04, std::nullopt, 12.35, 0.5, std::nullopt};
    near.hopName = "router";
    TraceHop old{"198.51.100.6", "Unknown", {3}};  // a record made before the probes had times
    report.traceroute = {Trace{"inet.home.arpa", {near, old}}};

    auto encoded = json::parse(report.encode());
    EXPECT_EQ(encoded["port_checks"], json::parse(R"([
        {"port": "53", "port_type": "UDP", "description": "DNS", "port_status": true,
         "port_state": "open"},
        {"port": "123", "port_type": "UDP", "description": "NTP", "port_status": false,
         "port_state": "closed"},
        {"port": "5353", "port_type": "UDP", "description": "mDNS", "port_status": false,
         "port_state": "no answer"},
        {"port": "http", "port_type": "TCP", "description": "not a number",
         "port_status": false}])"));
    EXPECT_EQ(encoded["traceroute"][0]["hops"], json::parse(R"([
        {"dns_ip": "10.77.0.1", "dns_name": "Unknown", "rtt_values": [0, 0, 12, 0, 0],
         "rtt_ms": [0.04, null, 12.35, 0.5, null], "hop_name": "router"},
        {"dns_ip": "198.51.100.6", "dns_name": "Unknown", "rtt_values": [3]}])"));

    // Read back: null stays a probe without answer, absent keys stay absent.
    auto decoded = Report::fromJson(report.encode());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->portChecks, report.portChecks);
    EXPECT_EQ(decoded->traceroute, report.traceroute);
    // A probe time that is neither a number nor null is refused, naming the key.
    auto wrong = Report::fromJson(
        R"({"traceroute": [{"dns_destination_ip": "x", "hops": [{"dns_ip": "10.0.0.1",
            "dns_name": "Unknown", "rtt_values": [1], "rtt_ms": ["1.0"]}]}]})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("rtt_ms"), std::string::npos) << wrong.error().message;
}

TEST(Report, RepairingTextsReachesEveryTextOfTheRecordAndItsLists) {
    for (const auto& c : test::utf8Cases()) {
        SCOPED_TRACE(c.why);
        Report r = Report::initial();
        r.key = c.bytes;
        r.country = c.bytes;
        r.region = c.bytes;
        r.friendlyName = c.bytes;
        r.start = c.bytes;
        r.localDevices = {LocalDevice{.deviceName = c.bytes, .manufacturer = c.bytes}};
        r.dnsLookup = {DNSLookup{"192.0.2.1", c.bytes, c.bytes}};
        r.traceroute = {Trace{"192.0.2.1", {TraceHop{"192.0.2.1", c.bytes, {1}}}}};
        r.traceroute[0].hops[0].hopName = c.bytes;  // a reverse name is bytes from the network
        r.ssids = {SSID{c.bytes, "10.0.0.2", std::nullopt}};
        r.serverConnectivity = {ServerConnectivity{c.bytes, true}};
        r.dnsRawPingResults = {QualityResult{c.bytes, "192.0.2.1", 0, 1, {}}};
        repairTexts(r);
        for (const auto* text :
             {&*r.key, &*r.country, &*r.region, &*r.friendlyName, &r.start,
              &*r.localDevices[0].deviceName, &*r.localDevices[0].manufacturer,
              &r.dnsLookup[0].alias, &r.dnsLookup[0].reverseDNS, &r.traceroute[0].hops[0].dnsName,
              &*r.ssids[0].ssid, &r.serverConnectivity[0].name, &r.dnsRawPingResults[0].dnsName,
              &*r.traceroute[0].hops[0].hopName}) {
            EXPECT_EQ(*text, c.valid);
        }
        EXPECT_EQ(r.dnsLookup[0].dnsIP, "192.0.2.1");
        EXPECT_FALSE(r.ssids[0].bssid);
    }
}

TEST(Report, EncodingNeverThrowsAndAlwaysWritesValidUtf8) {
    // A text that no writer repaired still gives a body the backend can read.
    for (const auto& c : test::utf8Cases()) {
        SCOPED_TRACE(c.why);
        Report r = Report::initial();
        r.country = c.bytes;
        r.localDevices = {LocalDevice{.deviceName = c.bytes}};
        std::string body;
        ASSERT_NO_THROW(body = r.encode());
        EXPECT_TRUE(isValidUtf8(body));
        auto parsed = json::parse(body);
        EXPECT_EQ(isValidUtf8(c.bytes), parsed["country"] == c.bytes);
    }
}
