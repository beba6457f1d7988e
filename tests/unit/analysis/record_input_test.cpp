// A record file's text: decoded, or one line saying why it is not a record.
#include <gtest/gtest.h>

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
