// `halvane scan` as a person runs it, against the lab's backend. Both run in a network namespace
// of their own that holds only loopback: whatever the scan's steps do, nothing leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/lab_backend.hpp"

using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kScript =
    std::filesystem::path(HALVANE_SOURCE_DIR) / "tests/lab/backend.py";
constexpr auto kScanDeadline = 60s;

class ScanCommandTest : public ::testing::Test {
  protected:
    // The backend listens on 127.0.0.1:8080 inside its own namespace; the deployment sends the
    // public-IP request there too.
    void startBackend(LabBackendOptions options = {}) {
        options.listen = "127.0.0.1:8080";
        options.apiKey = "smoke-key";
        options.publicIp = "198.51.100.23";
        options.child.privateNetwork = true;
        backend_ = std::make_unique<LabBackend>(kScript, *dir_ / "store", options);
        ASSERT_EQ(backend_->error(), "");
        // The quality hosts carry the backend's port: their HEAD reaches the backend, while
        // the address and echo look-ups of such a name fail at once in this namespace. So the
        // quality step ends with its ping phases instead of after its 90-second watchdog.
        std::string host = R"({"name": "Lab", "host": "127.0.0.1:8080", "scheme": "http"})";
        writeFile(*dir_ / "deployment.json",
                  R"({"publicIpUrl": "http://127.0.0.1:8080/ip", "qualityFallbackHosts": [)" +
                      host + "," + host + "," + host + "," + host + "," + host + "," + host + "]}");
    }

    std::unique_ptr<ChildProcess> scan(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {HALVANE_CLI_PATH, "scan"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildOptions options;
        options.workingDirectory = dir_->path().string();
        if (backend_) {
            options.joinNetworkOf = backend_->process().pid();
        } else {
            options.privateNetwork = true;
        }
        auto child = std::make_unique<ChildProcess>(argv, options);
        EXPECT_EQ(child->startError(), "");
        return child;
    }

    std::vector<std::string> standardArguments(const std::string& apiKey = "smoke-key",
                                               bool out = true) {
        std::vector<std::string> args = {"--env",         "http://127.0.0.1:8080/",
                                         "--api-key",     apiKey,
                                         "--request-key", "smoke-customer",
                                         "--deployment",  (*dir_ / "deployment.json").string()};
        if (out)
            args.insert(args.end(), {"--out", (*dir_ / "out.json").string()});
        return args;
    }

    // A new directory (and no backend) for the next case of a table.
    void fresh() {
        backend_.reset();
        dir_ = std::make_unique<TempDir>();
    }

    std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
    std::unique_ptr<LabBackend> backend_;
};

}  // namespace

TEST_F(ScanCommandTest, AScanSubmitsOnceShowsTheReportAndWritesTheRecord) {
    struct Case {
        const char* location;
        std::optional<std::string> country;
        std::optional<std::string> region;
        const char* console;  // a line the library writes to the console (standard error)
        bool verbose;
    };
    const Case cases[] = {
        {"48.14,11.58,Germany,Bavaria", "Germany", "Bavaria", "http://127.0.0.1:8080/ip\n", true},
        {"48.14,11.58", std::nullopt, std::nullopt,
         "reverse geocode failed: no country or region given with --location", true},
        {"48.14,11.58,Germany,Bavaria", "Germany", "Bavaria", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.location) + (c.verbose ? " -v" : ""));
        fresh();
        ASSERT_NO_FATAL_FAILURE(startBackend());
        auto args = standardArguments();
        args.insert(args.end(), {"--location", c.location});
        if (c.verbose)
            args.push_back("--verbose");
        auto cli = scan(args);
        ASSERT_EQ(cli->waitForExit(kScanDeadline), 0) << cli->errorOutput();

        auto stored = backend_->storedReports();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(readFile(*dir_ / "out.json"), stored[0]);
        auto record = nlohmann::json::parse(stored[0]);
        EXPECT_EQ(record["key"], "smoke-customer");
        EXPECT_EQ(record["user_public_up_address"], "198.51.100.23");
        EXPECT_EQ(record["gps_latitude"], 48.14);
        EXPECT_EQ(record["dns_raw_ping_results"].size(), 6u);
        EXPECT_EQ(record["gps_longitude"], 11.58);
        EXPECT_EQ(record.contains("country"), c.country.has_value());
        if (c.country) {
            EXPECT_EQ(record["country"], *c.country);
        }
        if (c.region) {
            EXPECT_EQ(record["region"], *c.region);
        }

        std::string out = cli->output();
        std::string err = cli->errorOutput();
        if (c.verbose) {
            EXPECT_NE(out.find("Router UPNP\nTest Done\nduration: "), std::string::npos) << out;
            EXPECT_NE(out.find("Submitting results\n"), std::string::npos) << out;
            EXPECT_NE(err.find(c.console), std::string::npos) << err;
            // The raw record is among the library's console lines.
            EXPECT_NE(err.find(stored[0]), std::string::npos) << err;
        } else {
            // Quiet: a result per step and the summary, neither log lines nor the raw record.
            EXPECT_EQ(out.find("Test Done"), std::string::npos) << out;
            EXPECT_EQ(err.find("\"gps_latitude\""), std::string::npos) << err;
            EXPECT_NE(out.find("  router: no default gateway\n"), std::string::npos) << out;
            EXPECT_NE(out.find("  public IP: 198.51.100.23\n"), std::string::npos) << out;
            EXPECT_NE(out.find("  devices: "), std::string::npos) << out;
            EXPECT_NE(err.find("Submitting the report (at most 60 s)\n"), std::string::npos) << err;
            std::string all = out + err;
            EXPECT_LE(std::count(all.begin(), all.end(), '\n'), 30) << all;
        }
        EXPECT_NE(out.find("Report: http://127.0.0.1:8080/#/view-report/?verification_token="),
                  std::string::npos)
            << out;
        // The summary of the backend's analysis: no speed test ran, so the quality is unknown.
        EXPECT_NE(out.find("  Connection quality: Unknown (grey)\n"), std::string::npos) << out;
        // Standard error is no terminal here: one plain progress line per step.
        EXPECT_NE(err.find("Router UPNP  0.0%  0:0"), std::string::npos) << err;
        EXPECT_NE(err.find("Additional Data  87.5%  0:"), std::string::npos) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos);
    }
}

TEST_F(ScanCommandTest, AFailedSubmissionIsExitStatus3AndKeepsTheRecord) {
    struct Case {
        const char* name;
        LabBackendOptions backend;
        std::string apiKey;
        bool out;  // --out FILE; without it the record goes to the working directory
        std::size_t stored;
        const char* says;
    };
    const Case cases[] = {
        {"hostile backend", {.hostile = true}, "smoke-key", true, 1, "the submission failed"},
        {"hostile backend, no --out",
         {.hostile = true},
         "smoke-key",
         false,
         1,
         "the submission failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_NO_FATAL_FAILURE(startBackend(c.backend));
        auto cli = scan(standardArguments(c.apiKey, c.out));
        ASSERT_EQ(cli->waitForExit(kScanDeadline), 3) << cli->errorOutput();
        EXPECT_EQ(backend_->storedReports().size(), c.stored);
        const std::string err = cli->errorOutput();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(cli->output().find("Report:"), std::string::npos);
        // What was sent is written all the same, and the command says where.
        std::filesystem::path written = *dir_ / "out.json";
        if (!c.out) {
            std::smatch m;
            const std::regex named("the record is in (halvane-scan-[0-9]{8}-[0-9]{6}\\.json) ");
            ASSERT_TRUE(std::regex_search(err, m, named)) << err;
            written = *dir_ / m[1].str();
        } else {
            EXPECT_NE(err.find("the record is in " + written.string()), std::string::npos) << err;
        }
        auto out = nlohmann::json::parse(readFile(written), nullptr, false);
        EXPECT_TRUE(out.is_object() && out["key"] == "smoke-customer");
    }
}

TEST_F(ScanCommandTest, AWrongKeyEndsTheCommandBeforeAnyStep) {
    for (bool out : {true, false}) {
        SCOPED_TRACE(out ? "--out" : "no --out");
        fresh();
        ASSERT_NO_FATAL_FAILURE(startBackend());
        auto cli = scan(standardArguments("other-key", out));
        ASSERT_EQ(cli->waitForExit(10s), 2) << cli->errorOutput();
        EXPECT_EQ(cli->errorOutput(), "halvane scan: the backend refused the API key (HTTP 401)\n");
        EXPECT_EQ(cli->output(), "");
        EXPECT_TRUE(backend_->storedReports().empty());
        // Nothing was measured, so no record is kept.
        for (const auto& entry : std::filesystem::directory_iterator(dir_->path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "store" || name == "deployment.json") << name;
        }
        EXPECT_FALSE(std::filesystem::exists(*dir_ / "out.json"));
    }
}

// No --env and no key, as a person first runs it: the record and the report page stay in the
// working directory, private, and the backend hears nothing (here it only answers /ip).
TEST_F(ScanCommandTest, WithoutABackendTheRecordAndTheReportPageStayHere) {
    ASSERT_NO_FATAL_FAILURE(startBackend());
    // Every host of the scan on loopback: nothing else exists in its namespace anyway.
    writeFile(*dir_ / "local.json",
              R"({"publicIpUrl": "http://127.0.0.1:8080/ip",
                  "qualityFallbackHosts": [{"name": "Lab", "host": "127.0.0.1:8080", "scheme": "http"}],
                  "tracerouteDestinations": ["127.0.0.1"], "lookupTargets": ["localhost"],
                  "speedTestLocateUrl": "http://127.0.0.1:8080/locate"})");
    auto cli = scan({"--deployment", (*dir_ / "local.json").string()});
    ASSERT_EQ(cli->waitForExit(kScanDeadline), 0) << cli->errorOutput();
    EXPECT_TRUE(backend_->storedReports().empty());
    const std::string out = cli->output();
    std::smatch report, record;
    ASSERT_TRUE(std::regex_search(out, report,
                                  std::regex("Report: (halvane-report-[0-9]{8}-[0-9]{6}\\.html) ")))
        << out;
    ASSERT_TRUE(std::regex_search(out, record,
                                  std::regex("Record: (halvane-scan-[0-9]{8}-[0-9]{6}\\.json) ")))
        << out;
    EXPECT_NE(out.find("  public IP: 198.51.100.23\n"), std::string::npos) << out;
    for (const std::string& name : {report[1].str(), record[1].str()}) {
        ASSERT_TRUE(std::filesystem::exists(*dir_ / name)) << name;
        EXPECT_EQ(std::filesystem::status(*dir_ / name).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    auto kept = nlohmann::json::parse(readFile(*dir_ / record[1].str()), nullptr, false);
    ASSERT_TRUE(kept.is_object());
    EXPECT_EQ(kept["user_public_up_address"], "198.51.100.23");
    EXPECT_FALSE(kept.contains("isp") && !kept["isp"].is_null()) << kept["isp"];
    // The page holds this record.
    const std::string page = readFile(*dir_ / report[1].str());
    EXPECT_NE(page.find("\"user_public_up_address\":\"198.51.100.23\""), std::string::npos);
}

TEST_F(ScanCommandTest, ASignalCancelsTheScanAndNothingIsSubmitted) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fresh();
        // The public address takes long to come: the scan is still at that step when stopped.
        ASSERT_NO_FATAL_FAILURE(startBackend({.ipDelaySeconds = 30}));
        auto cli = scan(standardArguments());
        ASSERT_TRUE(cli->waitForErrorOutput("Public IP Fetch", 30s)) << cli->errorOutput();
        cli->signal(signal);
        ASSERT_EQ(cli->waitForExit(10s), 128 + signal) << cli->errorOutput();
        EXPECT_NE(cli->errorOutput().find("interrupted"), std::string::npos);
        EXPECT_TRUE(backend_->storedReports().empty());
        EXPECT_FALSE(std::filesystem::exists(*dir_ / "out.json"));
    }
}

TEST_F(ScanCommandTest, UnusableOptionsStopBeforeAnythingRuns) {
    writeFile(*dir_ / "broken.json", R"({"publicIpUrl": 7})");
    const std::vector<std::string> cases[] = {
        {"--env", "ftp://backend.example"},
        {"--env", "http://127.0.0.1:8080/", "--location", "91,0"},
        {"--env", "http://127.0.0.1:8080/", "--location", "1,2,Only country"},
        {"--env", "http://127.0.0.1:8080/", "--deployment", (*dir_ / "missing.json").string()},
        {"--env", "http://127.0.0.1:8080/", "--deployment", (*dir_ / "broken.json").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        auto cli = scan(args);
        ASSERT_EQ(cli->waitForExit(10s), 2) << cli->errorOutput();
        EXPECT_NE(cli->errorOutput().find("halvane scan: "), std::string::npos);
        EXPECT_EQ(cli->errorOutput().find("Working on"), std::string::npos) << cli->errorOutput();
    }
}
