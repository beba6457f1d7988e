// The command's trace: what an answer to a probe is, and when each hop is over.
#include "halvane/icmp/hop_trace.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using namespace halvane;
using namespace std::chrono_literals;
using Clock = HopTracePlan::Clock;

namespace {

constexpr std::uint16_t kId = 0x4856;

std::vector<std::uint8_t> ipv4(std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to,
                               const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
    out.insert(out.end(), from.begin(), from.end());
    out.insert(out.end(), to.begin(), to.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> echo(std::uint8_t type, std::uint16_t id, std::uint16_t sequence) {
    return {type,
            0,
            0,
            0,
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

// An ICMP error from `from` quoting our echo request to `to`.
std::vector<std::uint8_t> error(std::uint8_t type, std::uint8_t code,
                                std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to,
                                std::uint16_t id, std::uint16_t sequence) {
    std::vector<std::uint8_t> message = {type, code, 0, 0, 0, 0, 0, 0};
    auto quoted = ipv4({10, 0, 0, 10}, to, echo(8, id, sequence));
    message.insert(message.end(), quoted.begin(), quoted.end());
    return ipv4(from, {10, 0, 0, 10}, message);
}

in_addr destination() {
    in_addr a{};
    inet_pton(AF_INET, "192.0.2.9", &a);
    return a;
}

}  // namespace

TEST(TraceAnswer, OnlyAnswersAboutOurProbesToTheDestinationCount) {
    const std::array<std::uint8_t, 4> target{192, 0, 2, 9};
    const std::array<std::uint8_t, 4> router{10, 0, 0, 1};
    using Kind = TraceAnswer::Kind;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::optional<Kind> kind;
        std::uint16_t sequence;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"echo reply", ipv4(target, {10, 0, 0, 10}, echo(0, kId, 48)), Kind::echoReply, 48, 0},
        {"echo reply of another pinger", ipv4(target, {10, 0, 0, 10}, echo(0, 7, 48)), {}, 0, 0},
        {"echo reply from another host", ipv4(router, {10, 0, 0, 10}, echo(0, kId, 48)), {}, 0, 0},
        {"time exceeded", error(11, 0, router, target, kId, 33), Kind::timeExceeded, 33, 0},
        {"reassembly time exceeded", error(11, 1, router, target, kId, 33), {}, 0, 0},
        {"host unreachable", error(3, 1, {10, 0, 0, 10}, target, kId, 16), Kind::unreachable, 16,
         1},
        {"about another destination", error(3, 1, router, {192, 0, 2, 8}, kId, 16), {}, 0, 0},
        {"about another identifier", error(11, 0, router, target, 7, 33), {}, 0, 0},
        {"echo request", ipv4(target, {10, 0, 0, 10}, echo(8, kId, 48)), {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = traceAnswerOf(c.datagram, destination(), kId);
        ASSERT_EQ(answer.has_value(), c.kind.has_value());
        if (!answer)
            continue;
        EXPECT_EQ(answer->kind, *c.kind);
        EXPECT_EQ(answer->sequence, c.sequence);
        EXPECT_EQ(answer->code, c.code);
        // Every cut of an answer is refused, never read past.
        for (std::size_t size = 0; size < 28; ++size) {
            std::vector<std::uint8_t> cut(c.datagram.begin(), c.datagram.begin() + size);
            EXPECT_FALSE(traceAnswerOf(cut, destination(), kId)) << size;
        }
    }
}

namespace {

// A plan with every hop it asks for sent at `at`.
void sendAll(HopTracePlan& plan, int probes, Clock::time_point at) {
    for (int ttl : plan.hopsToSend()) {
        for (int p = 0; p < probes; ++p)
            plan.sent(ttl, p, at);
    }
}

TraceAnswer timeExceeded(int ttl, int probe) {
    return {TraceAnswer::Kind::timeExceeded, traceSequence(ttl, probe), 0};
}

}  // namespace

TEST(HopTracePlan, SendsEveryHopOfTheWindowAtOnceAndMovesItAsHopsFinish) {
    HopTracePlan plan({.maxTTL = 30, .probesPerHop = 3, .simultaneousHops = 4, .wait = 5s});
    const auto first = plan.hopsToSend();
    EXPECT_EQ(first, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(plan.hopsToSend().empty());
    const auto t0 = Clock::now();
    for (int ttl : first) {
        for (int p = 0; p < 3; ++p)
            plan.sent(ttl, p, t0);
    }
    for (int p = 0; p < 3; ++p)
        plan.answered(timeExceeded(1, p), "10.0.0.1", t0 + 1ms);
    auto done = plan.takeFinished(t0 + 1ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].address, "10.0.0.1");
    EXPECT_EQ(done[0].rttMs.size(), 3u);
    EXPECT_EQ(plan.hopsToSend(), std::vector<int>{5});
}

TEST(HopTracePlan, ASilentHopHasOneStarPerProbeAndEndsOnceAFartherHopHasAnswered) {
    HopTracePlan plan({.maxTTL = 30, .probesPerHop = 3, .simultaneousHops = 16, .wait = 5s});
    const auto t0 = Clock::now();
    sendAll(plan, 3, t0);
    for (int p = 0; p < 3; ++p) {
        plan.answered(timeExceeded(1, p), "10.0.0.1", t0 + 1ms);
        plan.answered(timeExceeded(3, p), "10.0.0.3", t0 + 2ms);
    }
    // Hop 2 is silent: within ten times hop 3's round trip it is still waited for...
    auto early = plan.takeFinished(t0 + 10ms);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(plan.nextExpiry(), t0 + 20ms);
    // ...after that it is given up, long before the 5 s wait.
    auto done = plan.takeFinished(t0 + 20ms);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].ttl, 2);
    EXPECT_FALSE(done[0].address);
    EXPECT_EQ(done[0].rttMs, (std::vector<std::optional<double>>(3)));
    EXPECT_EQ(done[1].ttl, 3);
}

TEST(HopTracePlan, WithNothingFartherASilentHopWaitsTheWholeWait) {
    HopTracePlan plan({.maxTTL = 2, .probesPerHop = 2, .simultaneousHops = 16, .wait = 5s});
    const auto t0 = Clock::now();
    sendAll(plan, 2, t0);
    EXPECT_TRUE(plan.takeFinished(t0 + 4s).empty());
    EXPECT_EQ(plan.takeFinished(t0 + 5s).size(), 2u);
    EXPECT_TRUE(plan.over());
}

TEST(HopTracePlan, TheDestinationOrAnUnreachableAnswerIsTheLastHop) {
    struct Case {
        TraceAnswer::Kind kind;
        std::uint8_t code;
        bool destination;
    };
    for (const Case& c : {Case{TraceAnswer::Kind::echoReply, 0, true},
                          Case{TraceAnswer::Kind::unreachable, 1, false}}) {
        HopTracePlan plan({.maxTTL = 30, .probesPerHop = 1, .simultaneousHops = 16, .wait = 5s});
        const auto t0 = Clock::now();
        sendAll(plan, 1, t0);
        // The farther probes reach the destination too, and may answer first.
        plan.answered({c.kind, traceSequence(5, 0), c.code}, "192.0.2.9", t0 + 1ms);
        plan.answered({c.kind, traceSequence(2, 0), c.code}, "192.0.2.9", t0 + 2ms);
        plan.answered(timeExceeded(1, 0), "10.0.0.1", t0 + 3ms);
        auto done = plan.takeFinished(t0 + 3ms);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[1].destination, c.destination);
        EXPECT_EQ(done[1].unreachableCode.has_value(), !c.destination);
        EXPECT_TRUE(plan.over());
        EXPECT_TRUE(plan.hopsToSend().empty());
    }
}

TEST(HopTracePlan, AnswersNotAboutAProbeInFlightAreIgnored) {
    HopTracePlan plan({.maxTTL = 30, .probesPerHop = 2, .simultaneousHops = 2, .wait = 5s});
    const auto t0 = Clock::now();
    sendAll(plan, 2, t0);
    plan.answered(timeExceeded(3, 0), "10.0.0.3", t0 + 1ms);  // not sent yet
    plan.answered(timeExceeded(1, 5), "10.0.0.1", t0 + 1ms);  // no such probe
    plan.answered(timeExceeded(1, 0), "10.0.0.1", t0 + 1ms);
    plan.answered(timeExceeded(1, 0), "10.0.0.99", t0 + 2ms);  // a duplicate
    auto done = plan.takeFinished(t0 + 5s);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].address, "10.0.0.1");
    ASSERT_TRUE(done[0].rttMs[0]);
    EXPECT_DOUBLE_EQ(*done[0].rttMs[0], 1.0);
    EXPECT_FALSE(done[0].rttMs[1]);
    EXPECT_FALSE(done[1].address);
}
