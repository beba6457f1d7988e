// NewSimplePing against the lab's hosts, for each socket kind the runner sets up.
#include "halvane/icmp/new_simple_ping.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/ping_recorder.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::PingEvent;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An engine and its recorder, started on the main queue; destroyed there too.
struct Pinger {
    explicit Pinger(const std::string& host,
                    NewSimplePingAddressStyle style = NewSimplePingAddressStyleAny)
        : engine(std::make_unique<NewSimplePing>(host)) {
        engine->setDelegate(&recorder);
        engine->setAddressStyle(style);
    }
    ~Pinger() {
        MainQueue::sync([this] { engine.reset(); });
    }
    bool start() {
        MainQueue::sync([this] { engine->start(); });
        return recorder.waitFor([](const std::vector<PingEvent>& events) {
            return !events.empty() &&
                   (events[0].kind == PingEvent::started || events[0].kind == PingEvent::failed);
        });
    }
    bool started() const { return recorder.count(PingEvent::started) == 1; }
    void send() {
        MainQueue::sync([this] { engine->sendPingWithData(std::nullopt); });
    }

    test::NewSimplePingRecorder recorder;
    std::unique_ptr<NewSimplePing> engine;
};

}  // namespace

TEST(NewSimplePingLab, LiveHostRepliesToEachRequestInBothFamilies) {
    struct Row {
        std::string host;
        NewSimplePingAddressStyle style;
        int family;
    };
    const Row rows[] = {
        {lab::host("live"), NewSimplePingAddressStyleICMPv4, AF_INET},
        {lab::host("live"), NewSimplePingAddressStyleICMPv6, AF_INET6},
        {lab::ipv4("live"), NewSimplePingAddressStyleAny, AF_INET},
        {lab::ipv6("live"), NewSimplePingAddressStyleAny, AF_INET6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host + " family " + std::to_string(row.family));
        Pinger p(row.host, row.style);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.started()) << p.recorder.events()[0].error.code;
        EXPECT_EQ(p.recorder.of(PingEvent::started)[0].address.family(), row.family);
        EXPECT_EQ(p.engine->hostAddressFamily(), row.family);
        for (int i = 0; i < 3; ++i) {
            p.send();
            ASSERT_TRUE(p.recorder.waitForCount(PingEvent::reply, i + 1u, 3s)) << i;
        }
        auto replies = p.recorder.of(PingEvent::reply);
        for (std::uint16_t seq = 0; seq < 3; ++seq) {
            const Bytes& reply = replies[seq].packet;
            EXPECT_EQ(replies[seq].sequenceNumber, seq);
            // The ICMP message alone, as the engine's rule hands it over.
            ASSERT_EQ(reply.size(), 64u);
            EXPECT_EQ(reply[0], row.family == AF_INET ? 0 : 129);
            EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), icmp::defaultPayload(seq));
        }
        EXPECT_EQ(p.recorder.count(PingEvent::sent), 3u);
        EXPECT_EQ(p.recorder.count(PingEvent::unexpected), 0u);
        EXPECT_EQ(p.engine->nextSequenceNumber(), 3);
        // Reports come on the main queue; send times precede the kernel's receive time.
        auto sent = p.engine->sendTimeForSequenceNumber(2);
        auto received = p.engine->lastReceiveTime();
        ASSERT_TRUE(sent && received);
        EXPECT_LE(*sent, *received);
    }
}

TEST(NewSimplePingLab, SilentHostTakesRequestsAndNeverAnswers) {
    Pinger p(lab::ipv4("silent"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    p.send();
    p.send();
    EXPECT_EQ(p.recorder.count(PingEvent::sent), 2u);
    EXPECT_FALSE(p.recorder.waitForCount(PingEvent::reply, 1, 1500ms));
    EXPECT_EQ(p.recorder.count(PingEvent::unexpected), 0u);
    EXPECT_EQ(p.recorder.count(PingEvent::failed), 0u);
}

TEST(NewSimplePingLab, UnresolvableHostFailsWithUnknownHostAndTheResolverStatus) {
    Pinger p(lab::value("UNRESOLVABLE_HOST"));
    ASSERT_TRUE(p.start());
    auto events = p.recorder.events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, PingEvent::failed);
    EXPECT_EQ(events[0].error.domain, Error::kCFErrorDomainCFNetwork);
    EXPECT_EQ(events[0].error.code, 2);
    EXPECT_EQ(events[0].error.userInfo.count(std::string(Error::kCFGetAddrInfoFailureKey)), 1u);
}

TEST(NewSimplePingLab, IPv6OnlyHostWithTheIPv4StyleIsNotFound) {
    Pinger v4(lab::host("v6only"), NewSimplePingAddressStyleICMPv4);
    ASSERT_TRUE(v4.start());
    ASSERT_EQ(v4.recorder.count(PingEvent::failed), 1u);
    EXPECT_EQ(v4.recorder.events()[0].error.domain, Error::kCFErrorDomainCFNetwork);
    EXPECT_EQ(v4.recorder.events()[0].error.code, 1);
    // With any style it is found, and answers.
    Pinger any(lab::host("v6only"));
    ASSERT_TRUE(any.start());
    ASSERT_TRUE(any.started());
    any.send();
    EXPECT_TRUE(any.recorder.waitForCount(PingEvent::reply, 1, 3s));
}

TEST(NewSimplePingLab, SendPingWritesThreeCopiesReportedOnce) {
    for (const std::string& host : {lab::ipv4("live"), lab::ipv6("live")}) {
        SCOPED_TRACE(host);
        Pinger p(host);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.started());
        MainQueue::sync([&] { p.engine->sendPing(); });
        ASSERT_TRUE(p.recorder.waitForCount(PingEvent::reply, 3, 3s));
        std::this_thread::sleep_for(100ms);  // no fourth
        auto replies = p.recorder.of(PingEvent::reply);
        EXPECT_EQ(replies.size(), 3u);
        for (const PingEvent& r : replies)
            EXPECT_EQ(r.sequenceNumber, 0);
        EXPECT_EQ(p.recorder.count(PingEvent::sent), 1u);
        EXPECT_EQ(p.engine->nextSequenceNumber(), 1);
    }
}

TEST(NewSimplePingLab, StopTwiceEndsReportsEvenWithAReplyOnItsWay) {
    Pinger p(lab::ipv4("delayed"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    MainQueue::sync([&] {
        p.engine->sendPingWithData(std::nullopt);
        p.engine->stop();
        p.engine->stop();
    });
    EXPECT_FALSE(p.recorder.waitForCount(PingEvent::reply, 1, 300ms));  // it came after 20 ms
    EXPECT_EQ(p.recorder.events().size(), 2u);                          // started, sent
    EXPECT_FALSE(p.engine->hostAddress());
    // After stop, a send has no socket.
    p.send();
    EXPECT_EQ(p.recorder.of(PingEvent::sendFailed).at(0).error, Error::posix(9));
}

TEST(NewSimplePingLab, DelayedHostIsTimedFromKernelTimeStamps) {
    Pinger p(lab::ipv4("delayed"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    const auto delay = std::chrono::milliseconds(lab::number("DELAYED_DELAY_MS"));
    for (std::uint16_t seq = 0; seq < 3; ++seq) {
        std::optional<NewSimplePing::TimePoint> received;
        p.recorder.then = [&](NewSimplePing& engine, const PingEvent& e) {
            if (e.kind == PingEvent::reply)
                received = engine.lastReceiveTime();
        };
        p.send();
        ASSERT_TRUE(p.recorder.waitForCount(PingEvent::reply, seq + 1u, 3s));
        MainQueue::sync([] {});
        auto sent = p.engine->sendTimeForSequenceNumber(seq);
        ASSERT_TRUE(sent && received);
        // The responder holds each reply back: the round trip cannot be shorter.
        EXPECT_GE(*received - *sent, delay) << seq;
        EXPECT_LT(*received - *sent, 2s) << seq;
    }
}

TEST(NewSimplePingLab, TTLOneGetsTimeExceededAsAnUnexpectedPacket) {
    for (const std::string& far : {lab::ipv4("far"), lab::ipv6("far")}) {
        SCOPED_TRACE(far);
        Pinger p(far);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.started());
        MainQueue::sync([&] { p.engine->setTTL(1); });
        p.send();
        ASSERT_TRUE(p.recorder.waitForCount(PingEvent::unexpected, 1, 3s));
        const Bytes packet = p.recorder.of(PingEvent::unexpected)[0].packet;
        if (far.find(':') == std::string::npos) {
            EXPECT_EQ(icmp::icmpTypeInIPv4(packet), icmp::kTypeTimeExceeded);
            EXPECT_EQ(icmp::ipv4Source(packet), lab::ipv4("router"));
        } else {
            EXPECT_EQ(packet.at(0), 3);  // ICMPv6 time exceeded
        }
        EXPECT_EQ(p.recorder.count(PingEvent::reply), 0u);
        EXPECT_EQ(p.recorder.count(PingEvent::failed), 0u);  // still running
        MainQueue::sync([&] { p.engine->setTTL(64); });
        p.send();
        EXPECT_TRUE(p.recorder.waitForCount(PingEvent::reply, 1, 3s));
    }
}

TEST(NewSimplePingLab, RefusedSendReportsTheErrnoAndKeepsRunning) {
    Pinger p(lab::ipv4("noroute"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    p.send();
    p.send();
    auto failures = p.recorder.of(PingEvent::sendFailed);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].error.domain, Error::kPOSIXErrorDomain);
    EXPECT_TRUE(failures[0].error.code == EHOSTUNREACH || failures[0].error.code == ENETUNREACH)
        << failures[0].error.code;
    EXPECT_EQ(p.engine->nextSequenceNumber(), 2);
    EXPECT_EQ(p.recorder.count(PingEvent::failed), 0u);
}

TEST(NewSimplePingLab, UnreachableHostGivesUnexpectedPacketsNotFailures) {
    Pinger p(lab::ipv4("unreachable"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    for (int i = 0; i < 3; ++i) {
        p.send();
        ASSERT_TRUE(p.recorder.waitForCount(PingEvent::unexpected, i + 1u, 3s)) << i;
    }
    EXPECT_EQ(p.recorder.count(PingEvent::sent), 3u);  // no send inherits an unread error
    EXPECT_EQ(p.recorder.count(PingEvent::failed), 0u);
    EXPECT_EQ(icmp::icmpTypeInIPv4(p.recorder.of(PingEvent::unexpected)[0].packet),
              icmp::kTypeDestinationUnreachable);
}

TEST(NewSimplePingLab, LossyHostLosesSomeButNotAll) {
    Pinger p(lab::ipv4("lossy"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    const int requests = 60;  // at 20 % loss, all 60 answered has a chance below 1 in 600000
    for (int i = 0; i < requests; ++i) {
        p.send();
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t replies = p.recorder.count(PingEvent::reply);
    EXPECT_GT(replies, 0u);
    EXPECT_LT(replies, static_cast<std::size_t>(requests));
}

TEST(NewSimplePingLab, TakenIdentifierIsReplacedAndRepliesStillCount) {
    Pinger p(lab::ipv4("live"));
    const std::uint16_t chosen = p.engine->identifier();
    auto holder = IcmpSocket::open(AF_INET, {chosen});  // holds that identifier first
    ASSERT_TRUE(holder);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.started());
    if (lab::pingSocketsAllowed())
        EXPECT_NE(p.engine->identifier(), chosen);
    else
        EXPECT_EQ(p.engine->identifier(), chosen);
    p.send();
    ASSERT_TRUE(p.recorder.waitForCount(PingEvent::reply, 1, 3s));
    const Bytes reply = p.recorder.of(PingEvent::reply)[0].packet;
    EXPECT_EQ((reply[4] << 8) | reply[5], p.engine->identifier());
}
