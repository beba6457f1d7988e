// The whole LAN discovery step in the namespaces of tests/lab/lanscan_lab.sh, in its second phase:
// the phone has the one address 10.88.0.10/24 on eth0; 10.88.0.1 routes to 10.88.0.43, a host
// that ignores ping and that the phone has no neighbour entry for, listening on TCP 445.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Delegate : public LanScanServiceDelegate {
  public:
    void lanScanServiceDidFinish(std::vector<LocalDevice> devices) override {
        std::lock_guard lock(mutex_);
        lists_.push_back(std::move(devices));
        at_.push_back(Clock::now());
    }
    std::vector<std::vector<LocalDevice>> lists() {
        std::lock_guard lock(mutex_);
        return lists_;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return at_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::vector<LocalDevice>> lists_;
    std::vector<Clock::time_point> at_;
};

class LanScanServiceLab : public testing::Test {
  protected:
    void SetUp() override {
        const char* lab = std::getenv("HALVANE_LANSCAN_SERVICE_LAB");
        if (lab == nullptr || std::string(lab) != "1")
            GTEST_SKIP() << "needs the LAN-discovery lab's second phase: run "
                            "tests/lab/lanscan_lab.sh";
        running_ = true;
    }
    void TearDown() override {
        if (!running_)
            return;  // skipped
        MainQueue::sync([&] { service_.reset(); });
    }

    void start(double overallTimeout) {
        LanScanService::Options options;
        options.wifiInterface = "eth0";
        options.packetsPerDevice = 3;
        options.pingInterval = 200ms;
        options.subscriberPhoneAddress = [] { return std::string(kPhone); };
        options.overallTimeout = overallTimeout;
        MainQueue::sync([&] {
            service_ = std::make_unique<LanScanService>(options);
            service_->setDelegate(&delegate_);
            started_ = Clock::now();
            service_->start({});
        });
    }

    static constexpr const char* kPhone = "10.88.0.10";
    bool running_ = false;  // not skipped
    Delegate delegate_;
    std::unique_ptr<LanScanService> service_;
    test::LogCapture log_;
    Clock::time_point started_;
};

TEST_F(LanScanServiceLab, MeasuresTheLanAddsTcpOnlyHostsAndNamesThemFromMdns) {
    start(60.0);
    ASSERT_TRUE(test::waitUntil([&] { return !delegate_.lists().empty(); }, 90s))
        << "the step never reported";
    auto list = delegate_.lists().front();

    std::map<std::string, LocalDevice> byIp;
    for (const auto& device : list) {
        ASSERT_TRUE(device.deviceIP);
        EXPECT_TRUE(byIp.emplace(*device.deviceIP, device).second)
            << *device.deviceIP << " listed twice";
    }
    // Every host that answers ARP on the /24 and the phone itself, in the order their pings
    // ended, then the one host only TCP found.
    std::set<std::string> icmp{"10.88.0.1",  "10.88.0.10", "10.88.0.20", "10.88.0.21",
                               "10.88.0.22", "10.88.0.40", "10.88.0.41", "10.88.0.42"};
    ASSERT_EQ(list.size(), icmp.size() + 1);
    for (std::size_t i = 0; i < icmp.size(); ++i) {
        const auto& device = list[i];
        SCOPED_TRACE(*device.deviceIP);
        EXPECT_TRUE(icmp.contains(*device.deviceIP));
        // Measured: three echoes, each answered, each with its time.
        EXPECT_EQ(device.numPacketsSent, 3);
        EXPECT_EQ(device.packetsDropped, 0);
        ASSERT_EQ(device.pingValues.size(), 3u);
        for (float ms : device.pingValues)
            EXPECT_TRUE(ms >= 0 && ms < 1000) << ms;
        EXPECT_EQ(device.isSubscriberPhone, *device.deviceIP == kPhone);
        if (*device.deviceIP != kPhone) {
            EXPECT_NE(device.deviceMacAddress, "XX:XX:XX:XX:XX:XX");
        }
    }
    const auto& tcpOnly = list.back();
    EXPECT_EQ(tcpOnly.deviceIP, "10.88.0.43");
    EXPECT_EQ(tcpOnly.deviceMacAddress, "XX:XX:XX:XX:XX:XX");
    EXPECT_EQ(tcpOnly.manufacturer, "Unknown");
    EXPECT_EQ(tcpOnly.numPacketsSent, 1);
    EXPECT_EQ(tcpOnly.packetsDropped, 0);
    ASSERT_EQ(tcpOnly.pingValues.size(), 1u);
    EXPECT_GT(tcpOnly.pingValues[0], 0.0f) << "a connected host carries its connect time";
    EXPECT_EQ(tcpOnly.isSubscriberPhone, false);

    // Names from the responders, measured and TCP-only devices alike; the others keep theirs.
    std::map<std::string, std::string> names{{"10.88.0.22", "Family NAS"},
                                             {"10.88.0.40", "Office Printer"},
                                             {"10.88.0.41", "Living Room TV"},
                                             {"10.88.0.42", "Garage Pi \xe2\x80\x93 B\xc3\xbcro"},
                                             {"10.88.0.43", "bob-laptop [00:11:22:33:44:55]"}};
    for (const auto& [ip, name] : names)
        EXPECT_EQ(byIp[ip].deviceName, name) << ip;
    EXPECT_EQ(byIp["10.88.0.20"].deviceName, "Unknown");

    EXPECT_TRUE(log_.contains(
        "scan finished \xe2\x80\x94 ICMP devices found 8; pinging + TCP-presence sweep"));
    EXPECT_TRUE(log_.contains("finished lan devices: 8 ICMP + 1 TCP-only + 5 mDNS names = 9"));
    EXPECT_TRUE(log_.contains("Device 10.88.0.20 - result 3 loss: 0"));
    MainQueue::sync([] {});
    EXPECT_EQ(delegate_.lists().size(), 1u);
}

TEST_F(LanScanServiceLab, TheWatchdogEndsARunCutShort) {
    // The sweep of the /24 alone takes several seconds.
    start(1.5);
    ASSERT_TRUE(test::waitUntil([&] { return !delegate_.lists().empty(); }, 30s))
        << "the watchdog did not end the run";
    auto waited = delegate_.times().front() - started_;
    EXPECT_GE(waited, 1500ms);
    // Ended while sweeping: nothing was measured, so nothing is listed.
    EXPECT_EQ(delegate_.lists().front(), std::vector<LocalDevice>{});
    EXPECT_FALSE(log_.containsPrefix("scan finished"));
    EXPECT_FALSE(log_.containsPrefix("finished lan devices"));
    std::this_thread::sleep_for(1s);
    MainQueue::sync([] {});
    EXPECT_EQ(delegate_.lists().size(), 1u);
}

}  // namespace
