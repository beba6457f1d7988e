// SimplePing against the lab's hosts, the way the LAN sweep uses it: one engine per address,
// many at once.
#include "halvane/icmp/simple_ping.hpp"

#include <gtest/gtest.h>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/ping_recorder.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::PingEvent;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Sweeper {
    explicit Sweeper(std::unique_ptr<SimplePing> e) : engine(std::move(e)) {
        engine->setDelegate(&recorder);
        // As the sweep does: one request as soon as the socket is open.
        recorder.then = [](SimplePing& pinger, const PingEvent& event) {
            if (event.kind == PingEvent::started)
                pinger.sendPingWithData(std::nullopt);
        };
    }
    ~Sweeper() {
        MainQueue::sync([this] { engine.reset(); });
    }
    test::SimplePingRecorder recorder;
    std::unique_ptr<SimplePing> engine;
};

SocketAddress at(const std::string& text) {
    return SocketAddress::fromNumericHost(text).value_or(SocketAddress());
}

}  // namespace

TEST(SimplePingLab, ByNameOrByAddressTheReplyIsTheWholeDatagram) {
    std::vector<std::unique_ptr<SimplePing>> engines;
    engines.push_back(SimplePing::simplePingWithHostName(lab::host("live")));
    engines.push_back(SimplePing::simplePingWithHostAddress(at(lab::ipv4("live"))));
    for (auto& engine : engines) {
        Sweeper s(std::move(engine));
        MainQueue::sync([&] { s.engine->start(); });
        ASSERT_TRUE(s.recorder.waitForCount(PingEvent::reply, 1, 3s));
        const Bytes datagram = s.recorder.of(PingEvent::reply)[0].packet;
        ASSERT_EQ(datagram.size(), 84u);
        EXPECT_EQ(datagram[0], 0x45);
        EXPECT_EQ(icmp::ipv4Source(datagram), lab::ipv4("live"));
        EXPECT_EQ(datagram[20], icmp::kTypeEchoReply);
        EXPECT_EQ(s.recorder.of(PingEvent::started)[0].address, at(lab::ipv4("live")));
    }
}

TEST(SimplePingLab, SilentAndUnresolvableHosts) {
    Sweeper silent(SimplePing::simplePingWithHostName(lab::ipv4("silent")));
    Sweeper nowhere(SimplePing::simplePingWithHostName(lab::value("UNRESOLVABLE_HOST")));
    MainQueue::sync([&] {
        silent.engine->start();
        nowhere.engine->start();
    });
    ASSERT_TRUE(nowhere.recorder.waitForCount(PingEvent::failed, 1));
    EXPECT_EQ(nowhere.recorder.events()[0].error.code, 2);
    EXPECT_EQ(nowhere.recorder.events()[0].error.domain, Error::kCFErrorDomainCFNetwork);
    ASSERT_TRUE(silent.recorder.waitForCount(PingEvent::sent, 1));
    EXPECT_FALSE(silent.recorder.waitForCount(PingEvent::reply, 1, 1s));
}

TEST(SimplePingLab, ManyEnginesAtOnceEachGetOnlyTheirOwnReply) {
    // Like the sweep's fifty operations: every engine sees its reply and nobody else's.
    const std::vector<std::string> targets = {lab::ipv4("live"), lab::ipv4("far"),
                                              lab::ipv4("router"), lab::ipv4("silent")};
    std::vector<std::unique_ptr<Sweeper>> sweepers;
    for (int i = 0; i < 40; ++i) {
        sweepers.push_back(std::make_unique<Sweeper>(
            SimplePing::simplePingWithHostAddress(at(targets[i % targets.size()]))));
    }
    MainQueue::sync([&] {
        for (auto& s : sweepers)
            s->engine->start();
    });
    for (std::size_t i = 0; i < sweepers.size(); ++i) {
        const bool answers = targets[i % targets.size()] != lab::ipv4("silent");
        if (answers) {
            EXPECT_TRUE(sweepers[i]->recorder.waitForCount(PingEvent::reply, 1, 3s)) << i;
        }
    }
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < sweepers.size(); ++i) {
        const bool answers = targets[i % targets.size()] != lab::ipv4("silent");
        EXPECT_EQ(sweepers[i]->recorder.count(PingEvent::reply), answers ? 1u : 0u) << i;
        EXPECT_EQ(sweepers[i]->recorder.count(PingEvent::unexpected), 0u) << i;
        EXPECT_EQ(sweepers[i]->recorder.count(PingEvent::failed), 0u) << i;
    }
}
