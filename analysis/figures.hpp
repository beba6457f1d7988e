#pragma once
// The three figures of a ping series (average, jitter, loss) and the colour they earn.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "halvane/report/payload.hpp"

namespace halvane::analysis {

struct PingFigures {
    std::vector<double> values;  // the usable round-trip times, ms, in the record's order
    std::optional<double> dropped;
    std::optional<std::int64_t> sent;
    std::optional<double> average;      // ms, two decimals (as precise as the record's values)
    std::optional<double> jitter;       // ms, two decimals; needs two values
    std::optional<double> lossPercent;  // dropped of sent; needs 0 <= dropped <= sent, sent > 0
    // False when the series contradicts itself: dropped above sent, a count or time below zero
    // or not finite, a time beyond `implausible-ping`. Such a series is no measurement: it has no
    // average, jitter or loss.
    bool consistent = true;
};

// Round-trip times that are not finite or below zero are left out of `values`.
PingFigures pingFigures(const std::vector<float>& values, std::optional<std::int64_t> dropped,
                        std::optional<std::int64_t> sent);

// The highest figure each colour allows; an infinite bound does not judge that figure. The delay
// bounds are one-way: half the average round trip is compared with them.
struct Bounds {
    double greenOneWayMs;
    double greenJitterMs;
    double greenLossPercent;
    double orangeOneWayMs;
    double orangeJitterMs;
    double orangeLossPercent;
};

Bounds internetBounds();
Bounds lanBounds();

// Green when every known figure is within the green bounds, orange within the orange ones, red
// otherwise; a series without a single value is red "Unreachable". The caller decides first
// whether the series is a measurement at all.
HLVQualityColor qualityColor(const PingFigures& figures, const Bounds& bounds);

// The speed band of the download and upload rates: the highest band both reach. Without an
// upload rate the download rate alone decides.
HLVQualityColor speedQuality(double downloadMbps, std::optional<double> uploadMbps);

// A number in the record worth reading: finite and not below zero.
inline bool usable(double value) {
    return value >= 0 && value <= 1.7976931348623157e308;  // false for NaN and infinity
}

// Two decimals, the precision of the record's round-trip times.
double twoDecimals(double value);

}  // namespace halvane::analysis
