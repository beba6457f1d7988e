// `halvane scan` as a person on their own network first runs it, in the demo's lab (tests/lab/demo
// --check runs these in the phone's namespace): with no backend the record and a report page stay
// here and nothing is posted; with a backend, a wrong key ends the command before any step.
// Skipped anywhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/shell.hpp"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::size_t storedReports() {
    auto run = halvane::test::runShell("sqlite3 '" + env("HALVANE_SCAN_LAB_DB") +
                                       "' 'SELECT count(*) FROM reports'");
    EXPECT_EQ(run.status, 0) << run.output;
    return static_cast<std::size_t>(std::atoll(run.output.c_str()));
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class NoServerScanLab : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("HALVANE_SCAN_LAB_BACKEND").empty())
            GTEST_SKIP() << "runs inside tests/lab/demo --check only";
        char pattern[] = "/tmp/halvane-first-run.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }

    // `halvane scan ARGS` in the working directory dir_, with the lab's deployment; standard
    // error joined to the output.
    halvane::test::ShellRun scan(const std::string& arguments, int timeoutSeconds) {
        return halvane::test::runShell("cd '" + dir_.string() + "' && timeout " +
                                       std::to_string(timeoutSeconds) + " " +
                                       halvane::test::halvaneCommand() + " scan --deployment '" +
                                       env("HALVANE_SCAN_LAB_DEPLOYMENT") + "' --interface eth0 " +
                                       arguments + " </dev/null 2>&1");
    }

    fs::path dir_;
};

}  // namespace

TEST_F(NoServerScanLab, WithoutABackendTheRecordAndAReportThatOpensFromDiskStayHere) {
    const std::size_t before = storedReports();
    // No --env and no key: what a person types first.
    auto run = scan("", 300);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(storedReports(), before) << "a report reached the lab's backend";

    std::smatch report, record;
    ASSERT_TRUE(std::regex_search(
        run.output, report, std::regex("\nReport: (halvane-report-[0-9]{8}-[0-9]{6}\\.html) ")))
        << run.output;
    ASSERT_TRUE(std::regex_search(run.output, record,
                                  std::regex("\nRecord: (halvane-scan-[0-9]{8}-[0-9]{6}\\.json) ")))
        << run.output;
    const fs::path page = dir_ / report[1].str();
    const fs::path kept = dir_ / record[1].str();
    for (const auto& file : {page, kept}) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
    json saved = json::parse(readAll(kept), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    ASSERT_FALSE(saved["local_devices"].empty());
    ASSERT_FALSE(saved["traceroute"].empty());
    ASSERT_FALSE(saved["traceroute"][0]["hops"].empty());
    ASSERT_TRUE(saved["network_speed_down"].is_number()) << saved["network_speed_down"];
    EXPECT_FALSE(saved.contains("isp") && !saved["isp"].is_null()) << saved["isp"];

    // The page in a browser, from disk, with no server: the devices, the speed and the hops.
    auto dom = halvane::test::runShell(
        "timeout 90 chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
        "--user-data-dir='" +
        (dir_ / "profile").string() + "' --virtual-time-budget=5000 --dump-dom 'file://" +
        page.string() + "' 2>/dev/null");
    ASSERT_EQ(dom.status, 0) << dom.output;
    const std::string& html = dom.output;
    EXPECT_NE(html.find("data-state=\"ready\""), std::string::npos) << html.substr(0, 3000);
    for (const auto& device : saved["local_devices"]) {
        if (device["device_ip"] == "10.77.0.20")
            EXPECT_NE(html.find("10.77.0.20"), std::string::npos) << "the live device";
    }
    EXPECT_NE(html.find("Living Room Pi"), std::string::npos) << "the mDNS name";
    const std::string hop = saved["traceroute"][0]["hops"][0]["dns_ip"].get<std::string>();
    EXPECT_NE(html.find(hop), std::string::npos) << "hop " << hop;
    // The page shows the test's final figure (the last running sample), drawn as a figure and
    // not only found in the record the page embeds. A value on a tie may round either way.
    ASSERT_FALSE(saved["network_speed_down_segments"].empty());
    const double last = saved["network_speed_down_segments"].back().get<double>();
    bool shown = false;
    for (double nudge : {0.0, 1e-9, -1e-9}) {
        const std::string down = fmt::format("figure-value\">{:.1f}<span", last + nudge);
        shown = shown || html.find(down) != std::string::npos;
    }
    EXPECT_TRUE(shown) << "download speed " << last;
}

TEST_F(NoServerScanLab, AWrongKeyOrNoBackendEndsTheCommandBeforeAnyStep) {
    struct Case {
        std::string arguments;
        std::string says;
    };
    const std::string backend = env("HALVANE_SCAN_LAB_BACKEND");
    const Case cases[] = {
        {"--env " + backend + " --api-key wrong-key",
         "halvane scan: the backend refused the API key (HTTP 401)\n"},
        {"--env " + backend + " --api-key-file /dev/null",
         "halvane scan: --api-key-file /dev/null: not a regular file\n"},
        {"--env " + backend, "halvane scan: --env needs an API key"},
        // Nothing listens on the discard port of the backend's host (port 81 is its ndt7
        // listener, which answers, so the backend counts as there).
        {"--env " + backend + ":9 --api-key " + env("HALVANE_SCAN_LAB_API_KEY"),
         "halvane scan: the backend " + backend + ":9 cannot be reached: "},
    };
    const std::size_t before = storedReports();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto began = std::chrono::steady_clock::now();
        auto run = scan(c.arguments, 30);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(run.output.rfind(c.says, 0), 0u) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_EQ(run.output.find("Router UPNP"), std::string::npos) << run.output;
    }
    // The right key in HALVANE_API_KEY passes the check (then the scan is cut short).
    auto right = halvane::test::runShell(
        "cd '" + dir_.string() + "' && HALVANE_API_KEY='" + env("HALVANE_SCAN_LAB_API_KEY") +
        "' timeout --preserve-status -s INT 3 " + halvane::test::halvaneCommand() +
        " scan --deployment '" + env("HALVANE_SCAN_LAB_DEPLOYMENT") + "' --interface eth0 --env " +
        backend + " </dev/null 2>&1");
    EXPECT_EQ(right.status, 130) << right.output;
    EXPECT_NE(right.output.find("Router UPNP"), std::string::npos) << right.output;
    EXPECT_EQ(storedReports(), before);
    EXPECT_TRUE(fs::is_empty(dir_)) << "a file was left behind";
}
