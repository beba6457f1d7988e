#include "halvane/lanscan/mdns_browser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Names = std::map<std::string, std::string>;

namespace {

// No packet leaves these tests: the Wi-Fi interface does not exist, so no socket opens.
const std::string kNoInterface = "hvnone0";

class MDNSBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::setSink([this](log::Channel channel, std::string_view text) {
            if (channel != log::Channel::systemLog)
                return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    void TearDown() override { log::setSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    struct Delivery {
        Names names;
        std::chrono::steady_clock::duration after{};
        bool onMainQueue = false;
    };
    // Starts a browse; the future holds its one delivery.
    std::future<Delivery> browse(MDNSBrowser& browser, double timeout) {
        auto promise = std::make_shared<std::promise<Delivery>>();
        auto start = std::chrono::steady_clock::now();
        browser.browse(timeout, [promise, start](Names names) {
            promise->set_value({std::move(names), std::chrono::steady_clock::now() - start,
                                MainQueue::isCurrent()});
        });
        return promise->get_future();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST_F(MDNSBrowserTest, ASearchThatCannotStartIsLoggedAndTheBrowseStillEndsWithTheBudget) {
    MDNSBrowser browser(3.0, kNoInterface);
    auto result = browse(browser, 0.3);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto delivery = result.get();
    EXPECT_TRUE(delivery.names.empty());
    EXPECT_TRUE(delivery.onMainQueue);
    EXPECT_GE(delivery.after, 300ms);
    auto logged = lines();
    ASSERT_EQ(logged.size(), 13u);
    EXPECT_EQ(logged[0], "MDNSBrowser: didNotSearch {errorCode = 19; errorDomain = 1;}");
}

TEST_F(MDNSBrowserTest, ASecondBrowseWhileOneRunsGetsAnEmptyMapAtOnce) {
    MDNSBrowser browser(3.0, kNoInterface);
    auto first = browse(browser, 0.5);
    auto second = browse(browser, 0.5);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);  // still running
    EXPECT_TRUE(second.get().names.empty());
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_GE(first.get().after, 500ms);
    MainQueue::sync([&] { EXPECT_FALSE(browser.isBrowsing()); });
    // Idle again: the next browse runs its own budget.
    auto third = browse(browser, 0.2);
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_GE(third.get().after, 200ms);
}

TEST_F(MDNSBrowserTest, ABrowserDestroyedWhileBrowsingNeverCallsBack) {
    std::atomic<int> calls{0};
    {
        MDNSBrowser browser(3.0, kNoInterface);
        browser.browse(0.2, [&](Names) { ++calls; });
        MainQueue::sync([] {});  // the browse has started
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls.load(), 0);
}
