#include "halvane/device/detail/ssid_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

const SSID kEarlier{"Earlier", "192.0.2.99", "00:00:5e:00:53:01"};

struct RecordingDelegate : SSIDServiceDelegate {
    void ssidServiceDidFinish(std::vector<SSID> given) override {
        onMainQueue = MainQueue::isCurrent();
        finishedAt = std::chrono::steady_clock::now();
        ssids = std::move(given);
        ++calls;
    }
    std::vector<SSID> ssids{kEarlier};  // main queue; kEarlier until an end hands some over
    std::atomic<int> calls{0};
    std::atomic<bool> onMainQueue{false};
    std::chrono::steady_clock::time_point finishedAt;
};

class SSIDServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::setSink([this](log::Channel channel, std::string_view line) {
            if (channel != log::Channel::standardOutput)
                return;
            std::lock_guard lock(mutex_);
            console_.emplace_back(line);
        });
        options_.finishDelay = 20ms;
    }
    void TearDown() override {
        MainQueue::sync([this] { service_.reset(); });
        log::setSink(nullptr);
    }

    void useWifiInterface(const std::string& name) { options_.wifiInterface = name; }
    void start() {
        started_ = std::chrono::steady_clock::now();
        MainQueue::sync([this] {
            if (!service_) {
                service_ = std::make_unique<SSIDService>(options_);
                service_->setDelegate(&delegate_);
            }
            service_->start({});
        });
    }
    bool finishes() {
        return test::waitUntil([this] { return delegate_.calls.load() > 0; }, 5s);
    }
    std::vector<SSID> reportedSsids() {
        std::vector<SSID> out;
        MainQueue::sync([&] { out = delegate_.ssids; });
        return out;
    }
    std::optional<SSIDInfo> info() {
        std::optional<SSIDInfo> out;
        MainQueue::sync([&] { out = service_->info(); });
        return out;
    }
    std::vector<std::string> console() {
        std::lock_guard lock(mutex_);
        return console_;
    }

    RecordingDelegate delegate_;
    SSIDService::Options options_;          // what the next service is built with
    std::unique_ptr<SSIDService> service_;  // built at the first start
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::vector<std::string> console_;
};

}  // namespace

TEST_F(SSIDServiceTest, OneEntryWithTheWifiAddressAndNotFoundNamesWithoutWifi) {
    useWifiInterface("lo");  // never an nl80211 interface
    start();
    ASSERT_TRUE(finishes());
    EXPECT_TRUE(delegate_.onMainQueue.load());
    EXPECT_EQ(reportedSsids(), (std::vector<SSID>{{"Not Found", "127.0.0.1", "Not Found"}}));
    auto current = info();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->ssid, "Not Found");
    EXPECT_EQ(current->bssid, "Not Found");
    EXPECT_EQ(current->ipAddress, "127.0.0.1");
    EXPECT_EQ(
        console(),
        (std::vector<std::string>{
            "lo", R"(SSIDInfo(bssid: "Not Found", ssid: "Not Found", ipAddress: "127.0.0.1"))"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate_.calls.load(), 1);
}

TEST_F(SSIDServiceTest, TheInterfaceGivenStandsWhicheverDeploymentIsMadeCurrent) {
    useWifiInterface("lo");
    const Deployment saved = Deployment::current();
    Deployment other = saved;
    other.wifiInterface = "hvlan-none0";  // no address: it would leave the entry without one
    Deployment::setCurrent(other);
    start();
    const bool finished = finishes();
    Deployment::setCurrent(saved);
    ASSERT_TRUE(finished);
    EXPECT_EQ(reportedSsids(), (std::vector<SSID>{{"Not Found", "127.0.0.1", "Not Found"}}));
}

TEST_F(SSIDServiceTest, AddressFromACellularRoleInterfaceWhenTheWifiOneHasNone) {
    useWifiInterface("hvlan-none0");
    options_.cellularInterfaces = {"lo"};
    start();
    ASSERT_TRUE(finishes());
    EXPECT_EQ(reportedSsids(), (std::vector<SSID>{{"Not Found", "127.0.0.1", "Not Found"}}));
}

TEST_F(SSIDServiceTest, WithoutAnyAddressNoEntryIsHandedOverAndTheStepStillEnds) {
    useWifiInterface("hvlan-none0");
    options_.cellularInterfaces = {};
    start();
    ASSERT_TRUE(finishes());
    EXPECT_TRUE(reportedSsids().empty());
    auto current = info();
    ASSERT_TRUE(current.has_value());
    EXPECT_FALSE(current->ipAddress.has_value());
}

TEST_F(SSIDServiceTest, FinishesOneSecondAfterTheStartByDefault) {
    useWifiInterface("lo");
    options_.finishDelay = 1000ms;
    start();
    ASSERT_TRUE(finishes());
    EXPECT_GE(delegate_.finishedAt - started_, 1000ms);
}

TEST_F(SSIDServiceTest, NothingIsHandedOverAfterStop) {
    useWifiInterface("lo");
    options_.finishDelay = 50ms;
    start();
    MainQueue::sync([this] { service_->stop(); });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(delegate_.calls.load(), 0);
    EXPECT_EQ(reportedSsids(), (std::vector<SSID>{kEarlier}));
}

// In namespaces of the test's own (no Wi-Fi there): the Wi-Fi interface is the default route's,
// and a later-listed cellular-role interface wins the address.
TEST_F(SSIDServiceTest, InANamespaceWithoutWifi) {
    if (!test::Netns::available())
        GTEST_SKIP() << "needs root to create network namespaces";
    test::Netns phone("ssid");
    test::Netns router("ssidgw");
    const std::string wifi = test::interfaceName("s");
    const std::string cell = test::interfaceName("c");
    ASSERT_TRUE(phone.ok() && router.ok());
    ASSERT_TRUE(phone.ip("link add " + wifi + " type veth peer name " + test::interfaceName("t") +
                         " netns " + router.name()));
    ASSERT_TRUE(phone.ip("link add " + cell + " type veth peer name " + test::interfaceName("u") +
                         " netns " + router.name()));
    ASSERT_TRUE(phone.ip("addr add 10.232.0.1/24 dev " + wifi));
    ASSERT_TRUE(phone.ip("addr add 10.232.1.1/24 dev " + cell));
    ASSERT_TRUE(phone.ip("link set " + wifi + " up") && phone.ip("link set " + cell + " up"));
    ASSERT_TRUE(phone.ip("route add default via 10.232.0.2 dev " + wifi));

    std::unique_ptr<test::NetnsScope> inside;
    MainQueue::sync([&] { inside = std::make_unique<test::NetnsScope>(phone.name()); });
    ASSERT_TRUE(inside->entered());
    useWifiInterface("");
    start();
    bool finished = finishes();
    auto first = reportedSsids();

    delegate_.calls = 0;
    options_.cellularInterfaces = {cell};
    MainQueue::sync([this] { service_.reset(); });  // a service built with the cellular one
    start();
    bool finishedAgain = finishes();
    auto second = reportedSsids();
    MainQueue::sync([&] { inside.reset(); });

    ASSERT_TRUE(finished && finishedAgain);
    EXPECT_EQ(first, (std::vector<SSID>{{"Not Found", "10.232.0.1", "Not Found"}}));
    EXPECT_EQ(second, (std::vector<SSID>{{"Not Found", "10.232.1.1", "Not Found"}}));
}
