// The router's round trip during a speed test: which phase a request belongs to, and the figures
// each phase gives.
#include <gtest/gtest.h>

#include "halvane/device/gateway_latency.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

using TimePoint = LoadPhases::TimePoint;

TimePoint at(std::chrono::milliseconds offset) {
    return TimePoint{} + 1000s + offset;
}

// A download from 1 s to 11 s and an upload from 11.5 s to 21.5 s.
LoadPhases bothDirections() {
    LoadPhases p;
    p.mark(Ndt7TestKind::download, true, at(1000ms));
    p.mark(Ndt7TestKind::download, false, at(11000ms));
    p.mark(Ndt7TestKind::upload, true, at(11500ms));
    p.mark(Ndt7TestKind::upload, false, at(21500ms));
    return p;
}

}  // namespace

TEST(GatewayLatency, EachRequestBelongsToThePhaseItWasSentIn) {
    LoadPhases uploadOnly;
    uploadOnly.mark(Ndt7TestKind::upload, true, at(1000ms));
    LoadPhases stillDownloading;
    stillDownloading.mark(Ndt7TestKind::download, true, at(1000ms));
    struct Case {
        const char* name;
        LoadPhases phases;
        std::chrono::milliseconds sent;
        LoadPhase phase;
    };
    const Case cases[] = {
        {"before the test", bothDirections(), 999ms, LoadPhase::idle},
        {"at the download's start", bothDirections(), 1000ms, LoadPhase::download},
        {"just before its end", bothDirections(), 10999ms, LoadPhase::download},
        {"at its end", bothDirections(), 11000ms, LoadPhase::between},
        {"between the directions", bothDirections(), 11200ms, LoadPhase::between},
        {"in the upload", bothDirections(), 11500ms, LoadPhase::upload},
        {"after the test", bothDirections(), 21500ms, LoadPhase::between},
        {"no test reported yet", LoadPhases{}, 5000ms, LoadPhase::idle},
        {"an upload alone, before it", uploadOnly, 500ms, LoadPhase::idle},
        {"an upload alone, not yet ended", uploadOnly, 9000ms, LoadPhase::upload},
        {"a download not yet ended", stillDownloading, 60000ms, LoadPhase::download},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loadPhaseAt(c.phases, at(c.sent)), c.phase) << c.name;
}

TEST(GatewayLatency, AnEndWithoutAStartMarksNothing) {
    LoadPhases p;
    p.mark(Ndt7TestKind::download, false, at(1000ms));
    EXPECT_FALSE(p.downloadEnd);
    EXPECT_EQ(loadPhaseAt(p, at(2000ms)), LoadPhase::idle);
}

TEST(GatewayLatency, IdleIsTheSmallestAndEachDirectionItsMedianAndP90) {
    auto reply = [](std::chrono::milliseconds sent, std::chrono::nanoseconds rtt) {
        return GatewayReply{at(sent), rtt};
    };
    const std::vector<GatewayReply> replies = {
        reply(200ms, 1500us),
        reply(400ms, 1200us),
        reply(600ms, 1800us),
        // The download: 10, 20, 30, 40, 1000 ms.
        reply(2000ms, 40ms),
        reply(3000ms, 10ms),
        reply(4000ms, 1000ms),
        reply(5000ms, 30ms),
        reply(6000ms, 20ms),
        // Between the directions: the queue draining, counted nowhere.
        reply(11200ms, 900ms),
        // The upload: 2.0005, 2.0004 and 9 ms.
        reply(12000ms, 2000500ns),
        reply(13000ms, 2000400ns),
        reply(14000ms, 9ms),
        // After the test.
        reply(22000ms, 700ms),
    };
    auto figures = gatewayLatencyOf(replies, bothDirections());
    EXPECT_EQ(figures.idleMs, 1.2);
    ASSERT_TRUE(figures.download && figures.upload);
    EXPECT_EQ(*figures.download, (LatencySummary{30, 616, 5}));
    // Whole microseconds, halves away from zero: 2.0, 2.001 and 9.
    EXPECT_EQ(*figures.upload, (LatencySummary{2.001, 7.6, 3}));
}

TEST(GatewayLatency, APhaseWithoutAReplyIsNotMeasured) {
    EXPECT_EQ(gatewayLatencyOf({}, bothDirections()), GatewayLatency{});
    // Replies only under load: no idle figure, and no upload one.
    auto figures = gatewayLatencyOf({{at(2000ms), 25ms}}, bothDirections());
    EXPECT_FALSE(figures.idleMs);
    EXPECT_FALSE(figures.upload);
    ASSERT_TRUE(figures.download);
    EXPECT_EQ(figures.download->medianMs, 25);
    // The test never ran: every reply is idle.
    figures = gatewayLatencyOf({{at(2000ms), 3ms}, {at(2200ms), 2ms}}, LoadPhases{});
    EXPECT_EQ(figures.idleMs, 2);
    EXPECT_FALSE(figures.download);
    EXPECT_FALSE(figures.upload);
}
