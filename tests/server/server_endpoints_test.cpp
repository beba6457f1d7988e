// The endpoints as the library and the viewer use them, against a real server on each back end.
#include <nlohmann/json.hpp>
#include <regex>

#include "halvane/report/report.hpp"
#include "tests/server/server_fixture.hpp"

using namespace halvane;
using namespace halvane::test;
using json = nlohmann::json;

namespace {

std::string tokenOf(const std::string& data) {
    std::smatch m;
    static const std::regex link(R"(/#/view-report/\?verification_token=([0-9a-f]{32})$)");
    return std::regex_search(data, m, link) ? m[1].str() : "";
}

}  // namespace

// What the library decodes, and what the viewer then reads back with the token alone.
TEST_P(ServerTest, SubmittedReportIsAcknowledgedAndViewableByItsToken) {
    auto server = startServer({"--public-url", "https://reports.example/"});
    ASSERT_FALSE(key.empty()) << "the first start prints a key";
    const std::string record = sampleRecord("submit");

    auto answer = submit(server->port(), record, key);
    ASSERT_EQ(answer.status, 201) << answer.body;
    auto response = ReportResponse::fromJson(answer.body);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->data.rfind("https://reports.example/#/view-report/?verification_token=", 0),
              0u)
        << response->data;
    const std::string token = tokenOf(response->data);
    ASSERT_EQ(token.size(), 32u) << response->data;
    ASSERT_TRUE(response->reportId.has_value());
    ASSERT_TRUE(response->report.has_value());

    auto view = httpRequest(server->port(), "GET", "/api/v1/view/" + token);
    ASSERT_EQ(view.status, 200) << view.body;
    auto doc = json::parse(view.body);
    EXPECT_EQ(doc["report_id"], *response->reportId);
    EXPECT_TRUE(std::regex_match(doc["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(doc["record"], json::parse(record));
    EXPECT_EQ(doc["payload"], json::parse(answer.body)["report"]);

    // Two submissions never share a token or an id.
    auto again = ReportResponse::fromJson(submit(server->port(), record, key).body);
    ASSERT_TRUE(again);
    EXPECT_NE(tokenOf(again->data), token);
    EXPECT_NE(again->reportId, response->reportId);
}

TEST_P(ServerTest, KeysMissingWrongOrRevokedAreRefusedAndNothingIsStored) {
    auto server = startServer();
    const std::string other = addKey(db, "other");
    ASSERT_EQ(other.size(), 32u);
    ASSERT_EQ(submit(server->port(), sampleRecord(), other).status, 201);
    auto revoked = serverCommand(db, {"keys", "revoke", "other"});
    ASSERT_EQ(revoked.status, 0) << revoked.output;

    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
    };
    const Case cases[] = {
        {"missing", {}},
        {"empty", {{"api-key", ""}}},
        {"wrong", {{"api-key", std::string(32, 'a')}}},
        {"revoked", {{"api-key", other}}},
        {"the hash instead of the key", {{"api-key", "x" + key}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto post =
            httpRequest(server->port(), "POST", "/api/v1/report/", c.headers, sampleRecord());
        EXPECT_EQ(post.status, 401) << post.body;
        EXPECT_TRUE(json::parse(post.body, nullptr, false).contains("error"));
        EXPECT_EQ(
            httpRequest(server->port(), "GET", "/api/v1/scan_configs/dns_config", c.headers).status,
            401);
    }
    auto listed = serverCommand(db, {"keys", "list"});
    EXPECT_NE(listed.output.find("other\tcreated"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("revoked"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find(other), std::string::npos) << "only hashes are kept";
    // The default key still works; a second "other" cannot be made.
    EXPECT_EQ(submit(server->port(), sampleRecord(), key).status, 201);
    EXPECT_NE(serverCommand(db, {"keys", "add", "other"}).status, 0);
    EXPECT_NE(serverCommand(db, {"keys", "revoke", "nobody"}).status, 0);
}

// One line per bad body: the status and the start of the one-line reason.
TEST_P(ServerTest, BodiesThatAreNotRecordsAreRefusedWithAReason) {
    auto server = startServer();
    json record = json::parse(sampleRecord());
    json noStart = record;
    noStart.erase("start");
    json wrongType = record;
    wrongType["duration"] = "long";
    std::string badUtf8 = sampleRecord();
    badUtf8.replace(badUtf8.find("router"), 1, "\xC3\x28");  // a lead byte without its follower
    std::string overlong = sampleRecord();
    overlong.replace(overlong.find("router"), 1, "\xC0\xAF");

    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", 400, "the body is not JSON"},
        {"not JSON", "this is not json", 400, "the body is not JSON"},
        {"cut JSON", sampleRecord().substr(0, 200), 400, "the body is not JSON"},
        {"a list", "[1,2,3]", 400, "the body is not a record"},
        {"an empty object", "{}", 400, "the body is not a record"},
        {"no start", noStart.dump(), 400, "the body is not a record: \"start\" is missing"},
        {"wrong type", wrongType.dump(), 400, "the body is not a record: \"duration\""},
        {"invalid UTF-8", badUtf8, 400, "the body is not valid UTF-8"},
        {"overlong UTF-8", overlong, 400, "the body is not valid UTF-8"},
        {"over 1 MiB", std::string(1024 * 1024 + 1, ' '), 413, "the body is over 1 MiB"},
        // Stored as sent, it would make the view's answer invalid JSON.
        {"a byte-order mark", "\xEF\xBB\xBF" + sampleRecord(), 400,
         "the body starts with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = submit(server->port(), c.body, key);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        auto doc = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(doc.is_object() && doc["error"].is_string()) << answer.body;
        EXPECT_EQ(doc["error"].get<std::string>().rfind(c.reason, 0), 0u) << doc["error"];
        EXPECT_EQ(doc["error"].get<std::string>().find('\n'), std::string::npos);
    }
    // None of them was stored: the next report is the first one.
    auto ok = ReportResponse::fromJson(submit(server->port(), sampleRecord(), key).body);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->reportId, "1");
}

TEST_P(ServerTest, UnknownPathsTokensAndMethods) {
    auto server = startServer();
    struct Case {
        const char* method;
        std::string target;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"GET", "/api/v1/view/" + std::string(32, '0'), 404, "unknown report"},
        {"GET", "/api/v1/view/not-a-token", 404, "unknown report"},
        {"GET", "/api/v1/view/", 404, "unknown report"},
        {"GET", "/api/v1/nothing", 404, "not found"},
        {"GET", "/no-such-file.html", 404, "not found"},
        {"GET", "/../../etc/passwd", 404, "not found"},
        {"GET", "/.hidden", 404, "not found"},
        {"DELETE", "/api/v1/report/", 405, "method not allowed"},
        {"POST", "/api/v1/view/" + std::string(32, '0'), 405, "method not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto answer = httpRequest(server->port(), c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json::parse(answer.body, nullptr, false)["error"], c.error) << answer.body;
    }
}

TEST_P(ServerTest, DnsConfigIpHealthAndTheViewerFiles) {
    writeFile(dir / "hosts.json",
              R"([{"dns_name": "Lab Internet", "dns_ip": "inet.home.arpa"}, {"dns_name": "x"}])");
    // A viewer directory of the test's own: what is served is what lies there.
    std::filesystem::create_directories(dir / "viewer/img");
    writeFile(dir / "viewer/index.html", "<!DOCTYPE html><title>t</title>");
    writeFile(dir / "viewer/app.js", "\"use strict\";");
    writeFile(dir / "viewer/img/dot.svg", "<svg/>");
    writeFile(dir / "secret.txt", "not served");
    auto server = startServer({"--quality-hosts", (dir / "hosts.json").string(), "--trusted-proxy",
                               "127.0.0.0/8", "--viewer-dir", (dir / "viewer").string()});
    auto config =
        httpRequest(server->port(), "GET", "/api/v1/scan_configs/dns_config", {{"api-key", key}});
    ASSERT_EQ(config.status, 200);
    EXPECT_EQ(json::parse(config.body)["data"],
              json::parse(R"([{"dns_name": "Lab Internet", "dns_ip": "inet.home.arpa"},
                              {"dns_name": "x"}])"));

    EXPECT_EQ(httpRequest(server->port(), "GET", "/ip").body, "127.0.0.1\n");
    // The peer is a trusted proxy here: the client is the address it forwarded.
    EXPECT_EQ(
        httpRequest(server->port(), "GET", "/ip", {{"X-Forwarded-For", "192.0.2.9, 203.0.113.4"}})
            .body,
        "203.0.113.4\n");
    EXPECT_EQ(httpRequest(server->port(), "GET", "/healthz").status, 200);

    auto index = httpRequest(server->port(), "GET", "/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(index.headers["content-security-policy"],
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(index.body, "<!DOCTYPE html><title>t</title>");
    EXPECT_EQ(httpRequest(server->port(), "GET", "/index.html").body, index.body);
    auto script = httpRequest(server->port(), "GET", "/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "\"use strict\";");
    EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(httpRequest(server->port(), "GET", "/img/dot.svg").body, "<svg/>");
    EXPECT_EQ(httpRequest(server->port(), "GET", "/../secret.txt").status, 404);
    EXPECT_EQ(httpRequest(server->port(), "GET", "/img/../../secret.txt").status, 404);
    const std::filesystem::path chart = "/usr/share/javascript/chart.js/chart.min.js";
    if (std::filesystem::exists(chart)) {
        auto vendor = httpRequest(server->port(), "GET", "/vendor/chart.min.js");
        EXPECT_EQ(vendor.status, 200);
        EXPECT_EQ(vendor.body, readFile(chart));
    }
}

// Without a trusted proxy, X-Forwarded-For is anybody's claim and is not believed.
TEST_P(ServerTest, IpIgnoresForwardedForFromUntrustedPeers) {
    auto server = startServer();
    EXPECT_EQ(httpRequest(server->port(), "GET", "/ip", {{"X-Forwarded-For", "203.0.113.4"}}).body,
              "127.0.0.1\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest, ::testing::Values("sqlite", "postgresql"),
                         backendName);
