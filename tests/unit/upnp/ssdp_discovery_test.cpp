#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/platform/log.hpp"
#include "halvane/upnp/detail/ssdp_message.hpp"
#include "halvane/upnp/ssdp_discovery.hpp"
#include "tests/support/ssdp_responder.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using halvane::test::ssdpAnswer;
using halvane::test::SSDPReply;
using halvane::test::SSDPResponder;
using halvane::test::waitUntil;

namespace {

// Everything the delegate heard, in order, from whichever thread.
class RecordingDelegate : public SSDPDiscoveryDelegate {
  public:
    bool stopOnFirstService = false;

    void discoveryDidStart(SSDPDiscovery&) override { add("start"); }
    void discoveryDidFindService(SSDPDiscovery& discovery, const SSDPService& service) override {
        {
            std::lock_guard lock(mutex_);
            services_.push_back(service);
            threads_.push_back(std::this_thread::get_id());
        }
        add("service");
        if (stopOnFirstService)
            discovery.stop();
    }
    void discoveryDidFailWithError(SSDPDiscovery&, const std::error_code& error) override {
        {
            std::lock_guard lock(mutex_);
            error_ = error;
        }
        add("fail");
    }
    void discoveryDidFinish(SSDPDiscovery&) override { add("finish"); }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<SSDPService> services() const {
        std::lock_guard lock(mutex_);
        return services_;
    }
    std::vector<std::thread::id> serviceThreads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::optional<std::error_code> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    int ends() const {
        int n = 0;
        for (const auto& e : events())
            n += (e == "finish" || e == "fail") ? 1 : 0;
        return n;
    }

  private:
    void add(const char* event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<SSDPService> services_;
    std::vector<std::thread::id> threads_;
    std::optional<std::error_code> error_;
};

class SSDPDiscoveryTest : public testing::Test {
  protected:
    void SetUp() override {
        // Loopback only: each search's socket is bound to lo and goes to the test responder.
        log::setSink([this](log::Channel channel, std::string_view text) {
            if (channel != log::Channel::debugOutput)
                return;
            std::lock_guard lock(logMutex_);
            debugLines_.emplace_back(text);
        });
    }
    void TearDown() override { log::setSink(nullptr); }

    std::vector<std::string> debugLines() const {
        std::lock_guard lock(logMutex_);
        return debugLines_;
    }
    int countLines(const std::string& line) const {
        int n = 0;
        for (const auto& l : debugLines())
            n += l == line ? 1 : 0;
        return n;
    }
    bool hasLineStartingWith(const std::string& prefix) const {
        for (const auto& l : debugLines())
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    mutable std::mutex logMutex_;
    std::vector<std::string> debugLines_;
};

}  // namespace

TEST_F(SSDPDiscoveryTest, SendsTheSearchOnceAndReportsEveryAnswerThenEndsAfterTheDuration) {
    SSDPResponder responder(SSDPResponder::answering(
        {ssdpAnswer("http://127.0.0.1:5000/rootDesc.xml"),
         "HTTP/1.1 200 OK\r\nlocation: http://127.0.0.1:8080/tv.xml\r\nst: ssdp:all\r\n\r\n"}));
    RecordingDelegate delegate;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());

    auto started = std::chrono::steady_clock::now();
    discovery.discoverService(1.5, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.ends() == 1; }, 10s));
    auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_GE(elapsed, 1500ms);
    EXPECT_EQ(delegate.events(),
              (std::vector<std::string>{"start", "service", "service", "finish"}));
    ASSERT_EQ(responder.searches().size(), 1u);
    EXPECT_EQ(responder.searches()[0], ssdpSearchRequest(1.5, "ssdp:all", 1900));
    EXPECT_NE(responder.searches()[0].find("MX: 1\r\n"), std::string::npos);

    auto services = delegate.services();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].host, "127.0.0.1");
    EXPECT_EQ(services[0].location, "http://127.0.0.1:5000/rootDesc.xml");
    EXPECT_EQ(services[0].searchTarget, "upnp:rootdevice");
    EXPECT_EQ(services[1].location, "http://127.0.0.1:8080/tv.xml");
    EXPECT_FALSE(services[1].server.has_value());
    for (auto id : delegate.serviceThreads())
        EXPECT_NE(id, std::this_thread::get_id());

    EXPECT_EQ(countLines("Start SSDP discovery for 1 duration..."), 1);
    EXPECT_EQ(countLines("Send: " + ssdpSearchRequest(1.5, "ssdp:all", 1900)), 1);
    EXPECT_TRUE(hasLineStartingWith("Received: HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(countLines("Stop SSDP discovery"), 1);
    EXPECT_FALSE(discovery.isSearching());
}

TEST_F(SSDPDiscoveryTest, NoAnswerEndsAtTheShortenedDuration) {
    SSDPResponder silent([](std::string_view) { return std::vector<SSDPReply>{}; });
    RecordingDelegate delegate;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(silent.endpoint());

    discovery.discoverService(0.3, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.ends() == 1; }, 5s));
    EXPECT_EQ(delegate.events(), (std::vector<std::string>{"start", "finish"}));
    EXPECT_EQ(silent.searches().size(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate.ends(), 1);
}

TEST_F(SSDPDiscoveryTest, StoppingAtTheFirstAnswerOfABurstSeesNoOther) {
    std::vector<std::string> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(ssdpAnswer("http://127.0.0.1:" + std::to_string(6000 + i) + "/d.xml"));
    SSDPResponder responder(SSDPResponder::answering(burst));
    RecordingDelegate delegate;
    delegate.stopOnFirstService = true;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());

    discovery.discoverService(5, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.ends() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);  // time for any stray delivery to show
    EXPECT_EQ(delegate.events(), (std::vector<std::string>{"start", "service", "finish"}));
    ASSERT_EQ(delegate.services().size(), 1u);
    EXPECT_EQ(delegate.services()[0].location, "http://127.0.0.1:6000/d.xml");
    EXPECT_FALSE(discovery.isSearching());
}

TEST_F(SSDPDiscoveryTest, WithoutStoppingEveryDatagramOfABurstArrivesInOrder) {
    std::vector<std::string> burst;
    for (int i = 0; i < 100; ++i)
        burst.push_back(ssdpAnswer("http://127.0.0.1/" + std::to_string(i)));
    SSDPResponder responder(SSDPResponder::answering(burst));
    RecordingDelegate delegate;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());

    discovery.discoverService(5, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.services().size() == 100; }, 5s));
    discovery.stop();
    auto services = delegate.services();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(services[i].location, "http://127.0.0.1/" + std::to_string(i));
    EXPECT_EQ(delegate.ends(), 1);
}

TEST_F(SSDPDiscoveryTest, StopMidSearchEndsOnceAndNothingArrivesAfterItReturns) {
    // Answers keep coming, one every 20 ms, long after the stop.
    SSDPResponder responder([](std::string_view) {
        std::vector<SSDPReply> replies;
        for (int i = 0; i < 60; ++i)
            replies.push_back({ssdpAnswer("http://127.0.0.1/" + std::to_string(i)),
                               std::chrono::milliseconds(20 * i)});
        return replies;
    });
    RecordingDelegate delegate;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());

    discovery.discoverService(10, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.services().size() >= 3; }, 5s));
    discovery.stop();
    auto atStop = delegate.events();
    ASSERT_FALSE(atStop.empty());
    EXPECT_EQ(atStop.back(), "finish");  // reported before stop() returned
    discovery.stop();                    // a second stop reports nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delegate.events(), atStop);
    EXPECT_EQ(delegate.ends(), 1);
    EXPECT_EQ(countLines("Stop SSDP discovery"), 2);
    EXPECT_FALSE(discovery.isSearching());
}

TEST_F(SSDPDiscoveryTest, EndIsReportedOnceWhenTimerReadLoopAndCallersRace) {
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer("http://127.0.0.1/x")}));
    for (int round = 0; round < 30; ++round) {
        RecordingDelegate delegate;
        delegate.stopOnFirstService = true;
        SSDPDiscovery discovery;
        discovery.setInterface("lo");  // loopback only
        discovery.setDelegate(&delegate);
        discovery.setDestination(responder.endpoint());
        // The timed stop, the read loop's stop and four callers all aim at the same moment.
        discovery.discoverService(0.001 * (round % 3), "ssdp:all", 1900);
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] { discovery.stop(); });
        for (auto& c : callers)
            c.join();
        ASSERT_TRUE(waitUntil([&] { return delegate.ends() >= 1; }, 5s));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(delegate.ends(), 1) << "round " << round;
        EXPECT_EQ(delegate.events().back(), "finish");
    }
}

TEST_F(SSDPDiscoveryTest, SkipsDatagramsThatAreNotUtf8OrEmpty) {
    SSDPResponder responder(SSDPResponder::answering({
        "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/\xFF\xFE.xml\r\n\r\n",
        "",
        ssdpAnswer("http://127.0.0.1/good.xml"),
    }));
    RecordingDelegate delegate;
    delegate.stopOnFirstService = true;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());

    discovery.discoverService(5, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.ends() == 1; }, 5s));
    ASSERT_EQ(delegate.services().size(), 1u);
    EXPECT_EQ(delegate.services()[0].location, "http://127.0.0.1/good.xml");
    EXPECT_TRUE(hasLineStartingWith("Skipped a datagram from 127.0.0.1"));
}

TEST_F(SSDPDiscoveryTest, SocketFailuresEndTheSearchWithTheError) {
    struct Case {
        const char* why;
        std::string wifiInterface;
        std::int32_t port;
        std::errc error;
    } cases[] = {
        {"no such interface", "hvnosuch0", 1900, std::errc::no_such_device},
        {"port out of range", "lo", 70000, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        RecordingDelegate delegate;
        SSDPDiscovery discovery;
        discovery.setInterface(c.wifiInterface);
        discovery.setDelegate(&delegate);
        discovery.discoverService(5, "ssdp:all", c.port);
        // Reported on the caller's thread before discoverService returns.
        EXPECT_EQ(delegate.events(), (std::vector<std::string>{"start", "fail"})) << c.why;
        ASSERT_TRUE(delegate.error().has_value()) << c.why;
        EXPECT_TRUE(*delegate.error() == c.error) << c.why << ": " << delegate.error()->message();
        EXPECT_FALSE(discovery.isSearching()) << c.why;
        discovery.stop();
        EXPECT_EQ(delegate.ends(), 1) << c.why;
    }
    EXPECT_TRUE(hasLineStartingWith("Socket error: "));
}

TEST_F(SSDPDiscoveryTest, AnEarlierSearchsTimedStopDoesNotCutALaterSearchShort) {
    SSDPResponder silent([](std::string_view) { return std::vector<SSDPReply>{}; });
    RecordingDelegate delegate;
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(silent.endpoint());

    discovery.discoverService(0.2, "ssdp:all", 1900);
    discovery.stop();
    ASSERT_EQ(delegate.ends(), 1);
    auto second = std::chrono::steady_clock::now();
    discovery.discoverService(1.0, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return delegate.ends() == 2; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, 1000ms);
    EXPECT_EQ(delegate.events(), (std::vector<std::string>{"start", "finish", "start", "finish"}));
}

TEST_F(SSDPDiscoveryTest, DestroyedMidSearchCallsNothingMore) {
    SSDPResponder responder([](std::string_view) {
        std::vector<SSDPReply> replies;
        for (int i = 0; i < 20; ++i)
            replies.push_back(
                {ssdpAnswer("http://127.0.0.1/x"), std::chrono::milliseconds(10 * i)});
        return replies;
    });
    RecordingDelegate delegate;
    auto started = std::chrono::steady_clock::now();
    {
        SSDPDiscovery discovery;
        discovery.setInterface("lo");  // loopback only
        discovery.setDelegate(&delegate);
        discovery.setDestination(responder.endpoint());
        discovery.discoverService(2, "ssdp:all", 1900);
        ASSERT_TRUE(waitUntil([&] { return !delegate.services().empty(); }, 2s));
    }
    auto atDestruction = delegate.events();
    // Past the timed stop and the rest of the answers.
    std::this_thread::sleep_until(started + 2300ms);
    EXPECT_EQ(delegate.events(), atDestruction);
    EXPECT_EQ(delegate.ends(), 0);
}

TEST_F(SSDPDiscoveryTest, StoppedFromDiscoveryDidStartOpensNoSocket) {
    struct StopAtStart : RecordingDelegate {
        void discoveryDidStart(SSDPDiscovery& discovery) override {
            RecordingDelegate::discoveryDidStart(discovery);
            discovery.stop();
        }
    } delegate;
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer("http://127.0.0.1/x")}));
    SSDPDiscovery discovery;
    discovery.setInterface("lo");  // loopback only
    discovery.setDelegate(&delegate);
    discovery.setDestination(responder.endpoint());
    discovery.discoverService(5, "ssdp:all", 1900);
    EXPECT_EQ(delegate.events(), (std::vector<std::string>{"start", "finish"}));
    EXPECT_FALSE(discovery.isSearching());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(responder.searches().empty());
}
