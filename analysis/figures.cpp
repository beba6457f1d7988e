#include "analysis/figures.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "analysis/rules.hpp"
#include "halvane/report/json_fields.hpp"

namespace halvane::analysis {

double twoDecimals(double value) {
    double scaled = std::round(value * 100) / 100;
    return std::isfinite(scaled) ? scaled : value;
}

PingFigures pingFigures(const std::vector<float>& values, std::optional<std::int64_t> dropped,
                        std::optional<std::int64_t> sent) {
    PingFigures f;
    for (float v : values) {
        if (usable(v)) {
            f.values.push_back(json_detail::shortestDouble(v));
            if (v > rules::kImplausiblePingMs)
                f.consistent = false;
        } else {
            f.consistent = false;
        }
    }
    if (dropped && *dropped >= 0)
        f.dropped = static_cast<double>(*dropped);
    if (sent && *sent >= 0)
        f.sent = *sent;
    if ((dropped && *dropped < 0) || (sent && *sent < 0) || (dropped && sent && *dropped > *sent))
        f.consistent = false;
    if (!f.consistent)
        return f;
    if (!f.values.empty()) {
        double sum = 0;
        for (double v : f.values)
            sum += v;
        f.average = twoDecimals(sum / static_cast<double>(f.values.size()));
    }
    if (f.values.size() >= 2) {
        // RFC 3550's idea (the mean difference of consecutive transit times), unsmoothed.
        double sum = 0;
        for (std::size_t i = 1; i < f.values.size(); ++i)
            sum += std::fabs(f.values[i] - f.values[i - 1]);
        f.jitter = twoDecimals(sum / static_cast<double>(f.values.size() - 1));
    }
    if (f.dropped && f.sent && *f.sent > 0)
        f.lossPercent = *f.dropped * 100.0 / static_cast<double>(*f.sent);
    return f;
}

Bounds internetBounds() {
    using namespace rules;
    constexpr double any = std::numeric_limits<double>::infinity();
    return {kInternetGreenOneWayMs,
            kInternetJitterMs,
            kInternetGreenLossPercent,
            kInternetOrangeOneWayMs,
            any,
            kInternetOrangeLossPercent};
}

Bounds lanBounds() {
    using namespace rules;
    constexpr double any = std::numeric_limits<double>::infinity();
    return {any, any, kLanGreenLossPercent, any, any, kLanOrangeLossPercent};
}

namespace {

bool within(const std::optional<double>& figure, double bound) {
    return !figure || *figure <= bound;
}

std::optional<double> oneWay(const std::optional<double>& roundTrip) {
    if (!roundTrip)
        return std::nullopt;
    return *roundTrip / 2;
}

HLVQualityColor color(std::string_view quality, std::string_view colour) {
    return {std::string(quality), std::string(colour)};
}

}  // namespace

HLVQualityColor qualityColor(const PingFigures& f, const Bounds& b) {
    if (f.values.empty())
        return color("Unreachable", rules::kRed);
    auto delay = oneWay(f.average);
    if (within(delay, b.greenOneWayMs) && within(f.jitter, b.greenJitterMs) &&
        within(f.lossPercent, b.greenLossPercent)) {
        return color("Good", rules::kGreen);
    }
    if (within(delay, b.orangeOneWayMs) && within(f.jitter, b.orangeJitterMs) &&
        within(f.lossPercent, b.orangeLossPercent)) {
        return color("Fair", rules::kOrange);
    }
    return color("Poor", rules::kRed);
}

HLVQualityColor speedQuality(double downloadMbps, std::optional<double> uploadMbps) {
    using namespace rules;
    auto reaches = [&](double down, double up) {
        return downloadMbps >= down && (!uploadMbps || *uploadMbps >= up);
    };
    if (reaches(kSpeedExcellentMbps, kSpeedExcellentUpMbps))
        return color("Excellent", kGreen);
    if (reaches(kSpeedGoodMbps, kSpeedGoodUpMbps))
        return color("Good", kGreen);
    if (reaches(kSpeedFairMbps, kSpeedFairUpMbps))
        return color("Fair", kOrange);
    return color("Poor", kRed);
}

}  // namespace halvane::analysis
