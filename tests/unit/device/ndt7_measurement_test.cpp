// The ndt7 client's pure parts: measurement messages, Locate answers, URLs, upload sizing.
#include <gtest/gtest.h>

#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_locate.hpp"
#include "halvane/device/ndt7_measurement.hpp"

using namespace halvane;

namespace {

// A server measurement as the protocol document shows it, with every field we read.
constexpr const char* kGoodMeasurement = R"({
  "AppInfo": {"ElapsedTime": 1250000, "NumBytes": 4096000},
  "ConnectionInfo": {"Client": "1.2.3.4:5678", "Server": "[::1]:2345", "UUID": "abc"},
  "Origin": "server",
  "Test": "download",
  "TCPInfo": {"BusyTime": 1, "BytesAcked": 2, "BytesReceived": 3, "BytesSent": 4,
              "BytesRetrans": 5, "ElapsedTime": 6, "MinRTT": 7, "RTT": 8, "RTTVar": 9,
              "RWndLimited": 10},
  "WSPingInfo": {"LastRTT": 100},
  "BBRInfo": {"BW": 1}
})";

Ndt7Measurement goodMeasurement() {
    Ndt7Measurement m;
    m.appInfo = Ndt7AppInfo{1250000, 4096000};
    m.connectionInfo = Ndt7ConnectionInfo{"1.2.3.4:5678", "[::1]:2345", "abc"};
    m.origin = Ndt7Origin::server;
    m.test = Ndt7TestKind::download;
    m.tcpInfo = Ndt7TcpInfo{1, 2, 3, 4, 5, 6, 7, 8, 9};
    return m;
}

Ndt7Measurement appOnly(std::optional<std::int64_t> elapsed, std::optional<std::int64_t> bytes) {
    Ndt7Measurement m;
    m.appInfo = Ndt7AppInfo{elapsed, bytes};
    return m;
}

}  // namespace

TEST(Ndt7Measurement, ParsesEveryKnownFieldAndIgnoresUnknownOnes) {
    auto parsed = parseNdt7Measurement(kGoodMeasurement);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, goodMeasurement());
}

TEST(Ndt7Measurement, WrongOrMissingFieldsCountAsAbsent) {
    struct Case {
        const char* what;
        const char* text;
        Ndt7Measurement expected;
    };
    Ndt7Measurement noOrigin;
    Ndt7Measurement upload;
    upload.test = Ndt7TestKind::upload;
    upload.origin = Ndt7Origin::client;
    Ndt7Measurement emptyConnection;
    emptyConnection.connectionInfo = Ndt7ConnectionInfo{};
    const Case cases[] = {
        {"empty object", "{}", Ndt7Measurement{}},
        {"AppInfo not an object", R"({"AppInfo": [1, 2]})", Ndt7Measurement{}},
        {"empty AppInfo", R"({"AppInfo": {}})", appOnly(std::nullopt, std::nullopt)},
        {"elapsed as text", R"({"AppInfo": {"ElapsedTime": "12", "NumBytes": 3}})",
         appOnly(std::nullopt, 3)},
        {"fractional bytes", R"({"AppInfo": {"ElapsedTime": 1, "NumBytes": 1.5}})",
         appOnly(1, std::nullopt)},
        {"whole float", R"({"AppInfo": {"ElapsedTime": 1000000.0, "NumBytes": 2e3}})",
         appOnly(1000000, 2000)},
        {"negative", R"({"AppInfo": {"ElapsedTime": -5, "NumBytes": 0}})", appOnly(-5, 0)},
        {"int64 max", R"({"AppInfo": {"NumBytes": 9223372036854775807}})",
         appOnly(std::nullopt, INT64_MAX)},
        {"beyond int64", R"({"AppInfo": {"NumBytes": 9223372036854775808}})",
         appOnly(std::nullopt, std::nullopt)},
        {"float beyond int64", R"({"AppInfo": {"NumBytes": 1e19, "ElapsedTime": -1e19}})",
         appOnly(std::nullopt, std::nullopt)},
        {"null values", R"({"AppInfo": {"NumBytes": null}, "Origin": null})",
         appOnly(std::nullopt, std::nullopt)},
        {"unknown origin and test", R"({"Origin": "elsewhere", "Test": "ping"})", noOrigin},
        {"origin and test", R"({"Origin": "client", "Test": "upload"})", upload},
        {"test as number", R"({"Test": 3, "Origin": ["server"]})", noOrigin},
        {"connection info of numbers", R"({"ConnectionInfo": {"Client": 1, "UUID": {}}})",
         emptyConnection},
    };
    for (const auto& c : cases) {
        auto parsed = parseNdt7Measurement(c.text);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(*parsed, c.expected) << c.what;
    }
}

TEST(Ndt7Measurement, RejectsWhatIsNotAJsonObject) {
    std::string good = kGoodMeasurement;
    const std::string cases[] = {
        "",
        "[]",
        "42",
        "\"AppInfo\"",
        "null",
        good.substr(0, 40),  // cut inside AppInfo
        good + "}",          // trailing garbage
        "{\"AppInfo\": {\"NumBytes\": 1,}}",
        std::string("{\"a\":\0}", 7),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(parseNdt7Measurement(text)) << text;
}

TEST(Ndt7Url, TakesApartWhatTheClientConnectsTo) {
    struct Case {
        const char* text;
        Ndt7Url expected;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"wss://ndt.example/ndt/v7/download?access_token=x",
         {"wss", "ndt.example", 443, "/ndt/v7/download?access_token=x"},
         "ndt.example"},
        {"ws://127.0.0.1:8080/ndt/v7/upload",
         {"ws", "127.0.0.1", 8080, "/ndt/v7/upload"},
         "127.0.0.1:8080"},
        {"http://[::1]:80/", {"http", "::1", 80, "/"}, "[::1]"},
        {"https://[fe80::1]:8443", {"https", "fe80::1", 8443, "/"}, "[fe80::1]:8443"},
        {"HTTPS://Example.org", {"https", "Example.org", 443, "/"}, "Example.org"},
        {"https://h?q=1", {"https", "h", 443, "/?q=1"}, "h"},
        {"wss://h/p#fragment", {"wss", "h", 443, "/p"}, "h"},
    };
    for (const auto& c : cases) {
        auto url = parseNdt7Url(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(*url, c.expected) << c.text;
        EXPECT_EQ(url->hostHeader(), c.hostHeader) << c.text;
    }
}

TEST(Ndt7Url, RefusesWhatCannotBeConnectedToSafely) {
    const std::string cases[] = {
        "ftp://h/",          "wss://",        "wss://:80/",
        "wss://user@h/",     "wss://h:0/",    "wss://h:65536/",
        "wss://h:8x/",       "wss://h:/",     "wss://h/a b",
        "wss://h/a\r\nX: y", "wss://[::1/",   "wss://[zz::]/",
        "wss://[]/",         "wss://[::1]x/", "no-scheme",
        "wss:/h/",           "wss://h\x7f/",  std::string("wss://h/\0", 9),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(parseNdt7Url(text)) << text;
}

TEST(Ndt7Url, AddsClientMetadataOnceAndEncoded) {
    const std::vector<std::pair<std::string, std::string>> meta = {{"client_name", "halvane"},
                                                                   {"client_version", "1 & 2"}};
    EXPECT_EQ(addNdt7QueryParameters("wss://h/p?access_token=t", meta),
              "wss://h/p?access_token=t&client_name=halvane&client_version=1%20%26%202");
    EXPECT_EQ(addNdt7QueryParameters("wss://h/p", meta),
              "wss://h/p?client_name=halvane&client_version=1%20%26%202");
    EXPECT_EQ(addNdt7QueryParameters("wss://h/p?client_name=other#f", meta),
              "wss://h/p?client_name=other&client_version=1%20%26%202#f");
    EXPECT_EQ(ndt7LocateRequestUrl("http://h:1/ok/", "halvane", "1.0.0"),
              "http://h:1/ok/v2/nearest/ndt/ndt7?client_name=halvane&client_version=1.0.0");
}

TEST(Ndt7Locate, ListsUsableResultsInOrder) {
    // Shaped like the Locate v2 answer; the second result lacks TLS URLs, the third is broken.
    constexpr const char* answer = R"({"results": [
      {"machine": "mlab1", "location": {"city": "X"}, "urls": {
        "ws:///ndt/v7/download": "ws://a.example/ndt/v7/download?access_token=1",
        "ws:///ndt/v7/upload": "ws://a.example/ndt/v7/upload?access_token=1",
        "wss:///ndt/v7/download": "wss://a.example/ndt/v7/download?access_token=1",
        "wss:///ndt/v7/upload": "wss://a.example/ndt/v7/upload?access_token=1"}},
      {"machine": "mlab2", "urls": {
        "ws:///ndt/v7/download": "ws://b.example:81/ndt/v7/download?access_token=2",
        "ws:///ndt/v7/upload": "ws://b.example:81/ndt/v7/upload?access_token=2"}},
      {"machine": 7, "urls": {
        "wss:///ndt/v7/download": "ws://c.example/ndt/v7/download",
        "wss:///ndt/v7/upload": "wss://c.example/ndt/v7/upload",
        "ws:///ndt/v7/download": "ws://c.example/ndt/v7/download",
        "ws:///ndt/v7/upload": "ws://c example/ndt/v7/upload"}},
      "not an object",
      {"urls": []}
    ]})";
    auto wss = parseNdt7LocateResponse(answer, Ndt7Scheme::wss);
    ASSERT_TRUE(wss) << wss.error();
    EXPECT_EQ(wss.value(),
              (std::vector<Ndt7Target>{{"mlab1", "wss://a.example/ndt/v7/download?access_token=1",
                                        "wss://a.example/ndt/v7/upload?access_token=1"}}));
    auto ws = parseNdt7LocateResponse(answer, Ndt7Scheme::ws);
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_EQ(ws.value(),
              (std::vector<Ndt7Target>{{"mlab1", "ws://a.example/ndt/v7/download?access_token=1",
                                        "ws://a.example/ndt/v7/upload?access_token=1"},
                                       {"mlab2", "ws://b.example:81/ndt/v7/download?access_token=2",
                                        "ws://b.example:81/ndt/v7/upload?access_token=2"}}));
}

TEST(Ndt7Locate, AnswersWithoutAServerAreErrors) {
    const char* cases[] = {
        "",
        "[]",
        "{}",
        R"({"results": {}})",
        R"({"results": []})",
        R"({"fqdn": "x"})",
        R"({"results": [{"urls": {"wss:///ndt/v7/download": "wss://a/d"}}]})",
        R"({"results": [)",
    };
    for (const char* text : cases) {
        auto parsed = parseNdt7LocateResponse(text, Ndt7Scheme::wss);
        EXPECT_FALSE(parsed) << text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(Ndt7Upload, MessagesDoubleWhileAtMostASixteenthOfTheTotalUpToTheCap) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t MiB = 1024 * KiB;
    struct Case {
        std::size_t current;
        std::int64_t total;
        std::size_t next;
    };
    const Case cases[] = {
        {8 * KiB, 8 * KiB, 8 * KiB},        // small total: keep
        {8 * KiB, 128 * KiB - 1, 8 * KiB},  // just under 16 x size
        {8 * KiB, 128 * KiB, 16 * KiB},     // exactly a sixteenth: double
        {512 * KiB, 8 * MiB, 1 * MiB},      // doubles onto the cap
        {1 * MiB, 1'000'000'000, 1 * MiB},  // never beyond the cap
        {2 * MiB, 1'000'000'000, 1 * MiB},  // an oversize message is brought down
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextNdt7UploadMessageSize(c.current, c.total, MiB), c.next)
            << c.current << " after " << c.total;

    // A whole upload: 8 KiB first, powers of two, never shrinking, reaching 1 MiB.
    std::size_t size = 8 * KiB;
    std::int64_t total = 0;
    for (int i = 0; i < 2000; ++i) {
        total += static_cast<std::int64_t>(size);
        std::size_t next = nextNdt7UploadMessageSize(size, total, MiB);
        ASSERT_TRUE(next == size || next == 2 * size);
        ASSERT_EQ(next == 2 * size, size < MiB && static_cast<std::int64_t>(size) <= total / 16);
        size = next;
    }
    EXPECT_EQ(size, MiB);
}
