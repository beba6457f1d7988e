// The Wi-Fi information step in the lab's phone namespace, which has no Wi-Fi: both names are
// "Not Found", the address is the one on the phone's interface, the report gets one entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "halvane/device/detail/ssid_service.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

struct Finished : SSIDServiceDelegate {
    void ssidServiceDidFinish(std::vector<SSID> given) override {
        ssids = std::move(given);
        ++calls;
    }
    std::atomic<int> calls{0};
    std::vector<SSID> ssids;  // main queue
};

}  // namespace

TEST(SSIDServiceLab, NoWifiInTheLabGivesNotFoundNamesAndThePhonesAddress) {
    const char* phone = std::getenv("HALVANE_LAB_PHONE_IPV4");
    if (phone == nullptr || *phone == '\0')
        GTEST_SKIP() << "outside the lab: run tests/lab/run-lab-tests";
    const Deployment saved = Deployment::current();
    Deployment d = lab::deployment();
    d.wifiInterface = "";  // the interface of the default route: the phone's eth0
    Deployment::setCurrent(d);

    Finished delegate;
    SSIDService service(SSIDService::Options{.finishDelay = 100ms});
    service.setDelegate(&delegate);
    MainQueue::sync([&] { service.start({}); });
    const bool finished = test::waitUntil([&] { return delegate.calls > 0; }, 10s);
    std::vector<SSID> ssids;
    std::optional<SSIDInfo> info;
    MainQueue::sync([&] {
        service.stop();
        ssids = delegate.ssids;
        info = service.info();
    });
    Deployment::setCurrent(saved);

    ASSERT_TRUE(finished);
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(ssids, (std::vector<SSID>{{"Not Found", lab::ipv4("phone"), "Not Found"}}));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ipAddress, lab::ipv4("phone"));
}
