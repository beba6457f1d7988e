// The whole scan in the demo's lab (tests/lab/demo --check runs these in the phone's namespace,
// after the command-line scan): cancel in each of the eight steps between two complete scans in
// one process, the second on a network whose router does not answer SSDP. Skipped anywhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/detail/step_options.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The records halvane-server has stored so far, oldest first, read from its SQLite database
// (one compact JSON record a line).
std::vector<json> storedReports() {
    auto run = test::runShell("sqlite3 '" + env("HALVANE_SCAN_LAB_DB") +
                              "' 'SELECT record FROM reports ORDER BY id'");
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<json> records;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        records.push_back(json::parse(line, nullptr, false));
    return records;
}

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Cancels right after the chosen step has started (the cancel waits on the main queue behind
// the step's start, so the step is under way, whatever it is).
class CancellingDelegate : public test::RecordingDelegate {
  public:
    void nextScanStarted(const std::string& value) override {
        RecordingDelegate::nextScanStarted(value);
        if (++announced_ == cancelAt && manager != nullptr)
            MainQueue::post([m = manager] { m->cancel(); });
    }
    void rearm(std::size_t step) {
        reset();
        announced_ = 0;
        cancelAt = step;
    }
    HalvaneManager* manager = nullptr;
    std::size_t cancelAt = 0;

  private:
    std::size_t announced_ = 0;  // main queue
};

class WholeScanLab : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("HALVANE_SCAN_LAB_BACKEND").empty())
            GTEST_SKIP() << "runs inside tests/lab/demo --check only";
        HalvaneConfiguration configuration(env("HALVANE_SCAN_LAB_API_KEY"), "lab-whole-scan",
                                           Environment::custom(env("HALVANE_SCAN_LAB_BACKEND")));
        // The library's own steps; only the long ping runs are shortened (5 a host, 5 a second),
        // the rest is as an application gets it.
        const Deployment deployment = Deployment::current();
        ScanServices services = ScanServices::standard(deployment);
        // The quality and LAN steps as the library builds them, with the shorter ping runs.
        ConnectionQualityOptions quality = qualityOptions(deployment);
        quality.numberOfPacketsToSend = 5;
        quality.sendInterval = 0.2;
        services.connectionQuality = std::make_unique<ConnectionQualityService>(quality);
        LanScanOptions lan = lanScanOptions(deployment);
        lan.packetsPerDevice = 5;
        lan.pingInterval = 200ms;
        services.lan = std::make_unique<LanScanService>(lan);
        manager = std::make_unique<HalvaneManager>(configuration, std::move(services));
        delegate.manager = manager.get();
        manager->setDelegate(&delegate);
    }
    void TearDown() override {
        if (manager)
            manager->setDelegate(nullptr);
    }

    // Runs a scan to its end (report URL or failure); false when it did not end in time.
    bool completeScan() {
        delegate.rearm(0);
        manager->start();
        return delegate.waitFor(
            [](const test::RecordingDelegate& d) {
                return !d.finished.empty() || !d.failed.empty();
            },
            300s);
    }

    CancellingDelegate delegate;
    std::unique_ptr<HalvaneManager> manager;
};

}  // namespace

// The router's SSDP answers dropped (nftables in its namespace) while this lives.
class SilentRouter {
  public:
    explicit SilentRouter(std::string ns) : ns_(std::move(ns)) {
        ok_ = nft("add table inet hvssdp") &&
              nft("'add chain inet hvssdp in { type filter hook input priority 0; }'") &&
              nft("add rule inet hvssdp in udp dport 1900 drop");
    }
    ~SilentRouter() { nft("delete table inet hvssdp"); }
    bool ok() const { return ok_; }

  private:
    bool nft(const std::string& command) {
        auto run = test::runShell("ip netns exec '" + ns_ + "' nft " + command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.output;
        return run.status == 0;
    }
    std::string ns_;
    bool ok_ = false;
};

std::vector<std::string> destinations(const json& record) {
    std::vector<std::string> out;
    for (const auto& trace : record["traceroute"])
        out.push_back(trace["dns_destination_ip"].get<std::string>());
    return out;
}

// One process, as an application lives: a complete scan, a cancel in each of the eight steps, and
// another complete scan, on a network whose router no longer answers SSDP, that stands alone.
TEST_F(WholeScanLab, CancelInEachStepBetweenTwoCompleteScans) {
    const auto reportsBefore = storedReports().size();
    ASSERT_TRUE(completeScan());
    ASSERT_EQ(storedReports().size(), reportsBefore + 1);
    // Every step has run once: the library's own threads all exist now.
    std::this_thread::sleep_for(2s);
    const int threadsAfterScan = threadCount();

    for (std::size_t step = 1; step <= 8; ++step) {
        SCOPED_TRACE("cancel in step " + std::to_string(step));
        delegate.rearm(step);
        manager->start();
        ASSERT_TRUE(delegate.waitFor([](const auto& d) { return d.canceled == 1; }, 300s));
        std::this_thread::sleep_for(1500ms);  // room for anything that should not happen
        delegate.read([&](const test::RecordingDelegate& d) {
            EXPECT_EQ(d.steps.size(), step) << "a later step started after cancel";
            ASSERT_FALSE(d.progress.empty());
            EXPECT_EQ(d.progress.back(), 0.0f);
            EXPECT_TRUE(d.finished.empty());
            EXPECT_TRUE(d.failed.empty());
            EXPECT_EQ(d.canceled, 1);
        });
        EXPECT_EQ(storedReports().size(), reportsBefore + 1) << "a cancelled scan was submitted";
        // The stopped step's work ends with it: no thread stays behind.
        EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= threadsAfterScan; }, 10s))
            << threadCount() << " threads, " << threadsAfterScan << " after the complete scan";
    }

    SilentRouter silent(env("HALVANE_SCAN_LAB_ROUTER_NS"));
    ASSERT_TRUE(silent.ok());
    const auto secondBegan = std::chrono::steady_clock::now();
    ASSERT_TRUE(completeScan());
    const auto secondTook = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - secondBegan);
    delegate.read([](const test::RecordingDelegate& d) {
        ASSERT_EQ(d.finished.size(), 1u);
        EXPECT_NE(d.finished[0].reportUrl.find("verification_token="), std::string::npos);
        EXPECT_TRUE(d.finished[0].payload.has_value());
        EXPECT_EQ(d.steps.size(), 8u);
    });
    auto files = storedReports();
    ASSERT_EQ(files.size(), reportsBefore + 2);
    json first = files[files.size() - 2];
    json second = files.back();
    ASSERT_TRUE(first.is_object() && second.is_object());
    // The first scan found the router and checked its ports.
    EXPECT_EQ(first["router_ip_address"], "10.77.0.1");
    EXPECT_FALSE(first["port_checks"].empty());
    // The second holds its own traces only, its own start and duration. Its router is still
    // the default gateway, from the route table, and its ports were checked again; but with no
    // SSDP answer nothing describes it, and nothing of the first scan's description stays.
    EXPECT_EQ(destinations(second), destinations(first));
    EXPECT_NE(second["start"], first["start"]);
    EXPECT_LE(second["duration"].get<std::int64_t>(), secondTook.count() + 1);
    EXPECT_EQ(second["router_ip_address"], "10.77.0.1");
    EXPECT_FALSE(second["port_checks"].empty());
    for (const char* field : {"model", "manufacturer", "model_description", "friendly_name",
                              "device_type", "router_wan_ip_address"})
        EXPECT_TRUE(second[field].is_null()) << field << ": " << second[field].dump();
    bool routerPinged = false;
    for (const auto& host : second["dns_raw_ping_results"])
        routerPinged =
            routerPinged || (host["dns_name"] == "Others" && host["dns_ip"] == "10.77.0.1");
    EXPECT_TRUE(routerPinged) << second["dns_raw_ping_results"].dump();
    EXPECT_EQ(second["server_connectivity"].size(), first["server_connectivity"].size());
}
