// Latency under load from ndt7 measurements: which RTTs count for which direction, the idle
// round trip, and the median and 90th percentile.
#include <gtest/gtest.h>

#include "halvane/device/ndt7_latency.hpp"

using namespace halvane;

namespace {

Ndt7Measurement withTcpInfo(std::optional<std::int64_t> rttUs,
                            std::optional<std::int64_t> minRttUs = std::nullopt) {
    Ndt7Measurement m;
    Ndt7TcpInfo info;
    info.rtt = rttUs;
    info.minRTT = minRttUs;
    m.tcpInfo = info;
    return m;
}

}  // namespace

TEST(Ndt7Latency, MedianAndP90InterpolateBetweenRanks) {
    struct Case {
        std::vector<double> samples;
        double median;
        double p90;
    };
    const Case cases[] = {
        {{7}, 7, 7},
        {{10, 20}, 15, 19},
        {{5, 1, 4, 2, 3}, 3, 4.6},  // unsorted input
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 9.1},
        {{0.0121, 0.0127}, 0.012, 0.013},  // microseconds
    };
    for (const auto& c : cases) {
        auto s = summarizeLatency(c.samples);
        ASSERT_TRUE(s);
        EXPECT_DOUBLE_EQ(s->medianMs, c.median) << c.samples.size();
        EXPECT_DOUBLE_EQ(s->p90Ms, c.p90) << c.samples.size();
        EXPECT_EQ(s->samples, c.samples.size());
    }
    EXPECT_FALSE(summarizeLatency({}));
}

TEST(Ndt7Latency, TheSendersRttCountsForEachDirection) {
    Ndt7LatencyRecorder r;
    // Download: the server sends, so its RTT counts; ours (the receiver's) does not.
    r.add(Ndt7Origin::server, Ndt7TestKind::download, withTcpInfo(40'000, 9'000));
    r.add(Ndt7Origin::server, Ndt7TestKind::download, withTcpInfo(60'000));
    r.add(Ndt7Origin::client, Ndt7TestKind::download, withTcpInfo(900'000));
    // Upload: we send, so our own socket's RTT counts; the server's does not.
    r.add(Ndt7Origin::client, Ndt7TestKind::upload, withTcpInfo(120'000, 8'500));
    r.add(Ndt7Origin::server, Ndt7TestKind::upload, withTcpInfo(1'000));
    // No TCPInfo, or an RTT of 0 (the kernel had none yet): not a sample.
    r.add(Ndt7Origin::server, Ndt7TestKind::download, Ndt7Measurement{});
    r.add(Ndt7Origin::server, Ndt7TestKind::download, withTcpInfo(0));

    ASSERT_TRUE(r.download() && r.upload() && r.idleMs());
    EXPECT_DOUBLE_EQ(r.download()->medianMs, 50);
    EXPECT_EQ(r.download()->samples, 2u);
    EXPECT_DOUBLE_EQ(r.upload()->medianMs, 120);
    EXPECT_EQ(r.upload()->samples, 1u);
    // The smallest MinRTT from either side.
    EXPECT_DOUBLE_EQ(*r.idleMs(), 8.5);

    r.clear();
    EXPECT_FALSE(r.download() || r.upload() || r.idleMs());
}

TEST(Ndt7Latency, AServerWithoutTcpInfoLeavesTheDownloadUnmeasured) {
    Ndt7LatencyRecorder r;
    Ndt7Measurement appOnly;
    appOnly.appInfo = Ndt7AppInfo{2'000'000, 5'000'000};
    r.add(Ndt7Origin::server, Ndt7TestKind::download, appOnly);
    r.add(Ndt7Origin::client, Ndt7TestKind::upload, withTcpInfo(30'000, 20'000));
    EXPECT_FALSE(r.download());
    ASSERT_TRUE(r.upload());
    EXPECT_DOUBLE_EQ(*r.idleMs(), 20);
}
