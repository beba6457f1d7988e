// The record's two ways of writing a round-trip time.
#include "halvane/report/round_trip_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace halvane;
using namespace std::chrono_literals;

TEST(RoundTripTime, PingsAreReadBackFromTwoDecimals) {
    struct Case {
        double milliseconds;
        float stored;
    };
    const Case cases[] = {
        {12.346, 12.35f},
        {12.3456, 12.35f},
        {0.004, 0.0f},
        {0.126, 0.13f},
        {20.0, 20.0f},
        {1234.5678, 1234.57f},
        {-0.5, -0.5f},
        {std::numeric_limits<double>::quiet_NaN(), 0.0f},
        {std::numeric_limits<double>::infinity(), 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reportedPingMilliseconds(c.milliseconds), c.stored) << c.milliseconds;
}

TEST(RoundTripTime, ADurationIsWrittenAsItsMilliseconds) {
    struct Case {
        std::chrono::nanoseconds roundTrip;
        float stored;
    };
    const Case cases[] = {
        {12'346'000ns, 12.35f},      {4'000ns, 0.0f}, {126'000ns, 0.13f}, {20ms, 20.0f},
        {1'234'567'800ns, 1234.57f},
    };
    std::vector<std::chrono::nanoseconds> series;
    std::vector<float> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(reportedPingMilliseconds(c.roundTrip), c.stored) << c.roundTrip.count();
        series.push_back(c.roundTrip);
        expected.push_back(c.stored);
    }
    EXPECT_EQ(reportedPingMilliseconds(series), expected);
}

TEST(RoundTripTime, TracerouteTimesAreWholeMillisecondsAndNeverFail) {
    EXPECT_EQ(wholeMilliseconds(12.9), 12);
    EXPECT_EQ(wholeMilliseconds(0.4), 0);
    EXPECT_EQ(wholeMilliseconds(-1.7), -1);
    EXPECT_EQ(wholeMilliseconds(std::nan("")), 0);
    EXPECT_EQ(wholeMilliseconds(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(wholeMilliseconds(1e300), 0);
}
