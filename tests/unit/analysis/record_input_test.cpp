// A record file's text: decoded, or one line saying why it is not a record.
#include <gtest/gtest.h>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"

using halvane::analysis::decodeRecord;
using Kind = halvane::analysis::RecordError::Kind;

TEST(RecordInput, BadInputSaysWhatIsWrong) {
    struct Case {
        const char* text;
        Kind kind;
        const char* says;
    } cases[] = {
        {"", Kind::notJson, "not JSON"},
        {"{\"start\": ", Kind::notJson, "not JSON"},
        {"nul", Kind::notJson, "not JSON"},
        {"[]", Kind::notRecord, "expected a JSON object"},
        {"\"record\"", Kind::notRecord, "expected a JSON object"},
        {"{}", Kind::notRecord, "no \"start\" key"},
        {R"({"start": "2026-12-12 21:00:00"})", Kind::notRecord, "no \"duration\" key"},
        // An analysed payload is no record.
        {R"({"sdk_details": {"start": "x", "duration": 3}, "traceroute": []})", Kind::notRecord,
         "no \"start\" key"},
        {R"({"start": "x", "duration": "5"})", Kind::notRecord,
         "\"duration\": expected an integer"},
        {R"({"start": "x", "duration": 5, "local_devices": [{"ping_values": "1"}]})",
         Kind::notRecord, "local_devices"},
    };
    for (const auto& c : cases) {
        auto record = decodeRecord(c.text);
        ASSERT_FALSE(record) << c.text;
        EXPECT_EQ(record.error().kind, c.kind) << c.text;
        EXPECT_NE(record.error().message.find(c.says), std::string::npos)
            << c.text << " -> " << record.error().message;
        EXPECT_EQ(record.error().message.find('\n'), std::string::npos) << c.text;
    }
}

TEST(RecordInput, ARecordDecodes) {
    auto record = decodeRecord(
        R"({"start": "2026-12-12 21:00:00", "duration": 97, "router_ip_address": "10.0.0.1",
            "unknown_key": 1})");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->duration, 97);
    EXPECT_EQ(record->routerIPAddress, "10.0.0.1");
}

TEST(RecordInput, NumbersBeyondRangeInTheFileAreNoValues) {
    // 1e39 fits a double but not the float of a round-trip time; 1e300 is no latitude.
    auto record = decodeRecord(
        R"({"start": "x", "duration": 1, "network_speed_down": 1e300, "gps_latitude": -1e300,
            "dns_raw_ping_results": [{"dns_name": "Site", "dns_ip": "198.51.100.9",
              "packets_dropped": 0, "num_packets_sent": 30, "ping_values": [1e39, 12.5]}]})");
    ASSERT_TRUE(record) << record.error().message;
    auto payload = halvane::analysis::analyse(*record);
    EXPECT_EQ(payload.customerInternetSpeed->networkSpeedDown, 1e300);
    EXPECT_FALSE(payload.sdkDetails->gpsLatitude);
    EXPECT_EQ(payload.connectionQuality->front().pingValues, std::vector<double>{12.5});
    EXPECT_EQ(payload.toJson().dump().find("null"), std::string::npos);
    // Beyond a double, the text is no JSON number at all.
    auto overflow = decodeRecord(R"({"start": "x", "duration": 1, "network_speed_down": 1e999})");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind, Kind::notJson);
}
