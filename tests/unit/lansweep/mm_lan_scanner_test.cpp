// The scanner's paths that send nothing: a Wi-Fi interface without an IPv4 address, and stop()
// without a scan. The sweep itself runs in the lab (tests/lab/lan_sweep_test.cpp).
#include "halvane/lansweep/mm_lan_scanner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "halvane/platform/main_queue.hpp"
#include "tests/support/log_capture.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

struct Counts : MMLANScannerDelegate {
    void lanScanDidFailedToScan() override {
        ++failed;
        failedOnCaller = std::this_thread::get_id() == caller;
    }
    void lanScanDidFindNewDevice(const MMDevice&) override { ++other; }
    void lanScanProgressPingedFrom(float, std::int64_t) override { ++other; }
    void lanScanDidFinishScanningWithStatus(std::int32_t) override { ++other; }

    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> failed{0};
    std::atomic<bool> failedOnCaller{false};
    std::atomic<int> other{0};
};

class MMLANScannerTest : public ::testing::Test {
  protected:
    // No such interface: no address, nothing is sent.
    static constexpr const char* kNoInterface = "hvnowhere0";

    // Lets anything posted to the main queue run.
    static void drainMainQueue() {
        std::this_thread::sleep_for(100ms);
        MainQueue::sync([] {});
    }
};

}  // namespace

TEST_F(MMLANScannerTest, WithoutAnAddressOnlyTheFailureIsReportedInsideStart) {
    Counts counts;
    {
        MMLANScanner scanner(&counts, {}, kNoInterface);
        scanner.start();
        EXPECT_EQ(counts.failed, 1);  // already reported when start returns
        EXPECT_TRUE(counts.failedOnCaller);
        EXPECT_TRUE(scanner.isScanning());  // the scan never began, and nothing clears it
        scanner.start();
        EXPECT_EQ(counts.failed, 2);
        drainMainQueue();
    }
    drainMainQueue();
    EXPECT_EQ(counts.other, 0);
}

TEST_F(MMLANScannerTest, StopWithoutAScanReportsNothing) {
    Counts counts;
    {
        MMLANScanner scanner(&counts, {}, kNoInterface);
        scanner.stop();
        EXPECT_FALSE(scanner.isScanning());
        scanner.stop();
    }
    drainMainQueue();
    EXPECT_EQ(counts.failed, 0);
    EXPECT_EQ(counts.other, 0);
}

TEST(MMLANScannerSubnet, AWideMaskIsNarrowedToTheSlash22AroundThisDevice) {
    struct Case {
        const char* ip;
        std::optional<std::string> mask;
        std::size_t count;
        const char* first;
        const char* last;
        bool narrowed;
    };
    const std::vector<Case> cases = {
        {"10.77.0.10", "255.0.0.0", 1022, "10.77.0.1", "10.77.3.254", true},
        {"10.77.5.10", "255.255.0.0", 1022, "10.77.4.1", "10.77.7.254", true},
        {"10.77.5.10", "255.255.248.0", 1022, "10.77.4.1", "10.77.7.254", true},
        {"10.77.5.10", "0.0.0.0", 1022, "10.77.4.1", "10.77.7.254", true},
        {"10.77.5.10", "255.255.252.0", 1022, "10.77.4.1", "10.77.7.254", false},
        {"192.168.1.37", "255.255.255.0", 254, "192.168.1.1", "192.168.1.254", false},
        {"10.0.0.5", "255.255.255.252", 2, "10.0.0.5", "10.0.0.6", false},
        {"10.1.2.3", "0.255.255.0", 0, nullptr, nullptr, false},  // not a prefix: left alone
        {"10.1.2.3", std::nullopt, 0, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + c.mask.value_or("none"));
        test::LogCapture logs;
        auto hosts = MMLANScanner::addressesToSweep(c.ip, c.mask);
        ASSERT_EQ(hosts.size(), c.count);
        if (c.count != 0) {
            EXPECT_EQ(hosts.front(), c.first);
            EXPECT_EQ(hosts.back(), c.last);
        }
        EXPECT_EQ(logs.contains("Subnet mask " + c.mask.value_or("") +
                                " is wider than a /22: sweeping only the /22 around " + c.ip),
                  c.narrowed);
    }
}
