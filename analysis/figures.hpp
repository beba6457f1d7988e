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
};

// Round-trip times that are not finite or below zero are no measurement and are left out.
PingFigures pingFigures(const std::vector<float>& values, std::optional<std::int64_t> dropped,
                        std::optional<std::int64_t> sent);

// The highest figure each colour allows; an infinite bound does not judge that figure.
struct Bounds {
    double greenLatencyMs;
    double greenJitterMs;
    double greenLossPercent;
    double orangeLatencyMs;
    double orangeJitterMs;
    double orangeLossPercent;
};

Bounds internetBounds();
Bounds lanBounds();

// Green when every known figure is within the green bounds, orange within the orange ones, red
// otherwise; a series without a single value is red "Unreachable".
HLVQualityColor qualityColor(const PingFigures& figures, const Bounds& bounds);

// The download rate's band: label and colour.
HLVQualityColor speedQuality(double downloadMbps);

// A number in the record worth reading: finite and not below zero.
inline bool usable(double value) {
    return value >= 0 && value <= 1.7976931348623157e308;  // false for NaN and infinity
}

// Two decimals, the precision of the record's round-trip times.
double twoDecimals(double value);

}  // namespace halvane::analysis
