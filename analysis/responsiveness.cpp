#include "analysis/responsiveness.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <cmath>

namespace halvane::analysis {
namespace {

double hundredths(double value) {
    return std::round(value * 100.0) / 100.0;
}

// 12.5 -> "12.5", 40 -> "40".
std::string milliseconds(double value) {
    auto text = fmt::format("{:.1f}", value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text;
}

bool gradeAtLeastAsBadAs(std::string_view grade, std::string_view other) {
    auto rank = [](std::string_view g) {
        std::size_t i = 0;
        for (const auto& band : kBufferbloatBands) {
            if (band.grade == g)
                return i;
            ++i;
        }
        return i;  // F
    };
    return rank(grade) >= rank(other);
}

}  // namespace

std::string_view bufferbloatGrade(double increaseMs) {
    for (const auto& band : kBufferbloatBands) {
        if (increaseMs < band.belowMs)
            return band.grade;
    }
    return kBufferbloatWorstGrade;
}

std::optional<std::string_view> bufferbloatLocation(double serverIncreaseMs,
                                                    double gatewayIncreaseMs) {
    if (serverIncreaseMs < kBufferbloatLocationFromMs)
        return std::nullopt;
    return gatewayIncreaseMs * 2 >= serverIncreaseMs ? kBufferbloatAtHome : kBufferbloatBeyondHome;
}

std::optional<HLVResponsiveness> responsiveness(const Report& report) {
    if (!report.latencyIdleMs || (!report.latencyDownloadMedianMs && !report.latencyUploadMedianMs))
        return std::nullopt;
    HLVResponsiveness r;
    r.latencyIdleMs = report.latencyIdleMs;
    r.latencyDownloadMedianMs = report.latencyDownloadMedianMs;
    r.latencyDownloadP90Ms = report.latencyDownloadP90Ms;
    r.latencyUploadMedianMs = report.latencyUploadMedianMs;
    r.latencyUploadP90Ms = report.latencyUploadP90Ms;
    const double idle = *report.latencyIdleMs;
    // A loaded median under the idle minimum is noise, not a negative queue.
    auto increase = [idle](const std::optional<double>& loaded) -> std::optional<double> {
        if (!loaded)
            return std::nullopt;
        return hundredths(std::max(0.0, *loaded - idle));
    };
    r.latencyDownloadIncreaseMs = increase(report.latencyDownloadMedianMs);
    r.latencyUploadIncreaseMs = increase(report.latencyUploadMedianMs);
    const bool uploadWorse =
        !r.latencyDownloadIncreaseMs ||
        (r.latencyUploadIncreaseMs && *r.latencyUploadIncreaseMs > *r.latencyDownloadIncreaseMs);
    r.latencyIncreaseMs = uploadWorse ? r.latencyUploadIncreaseMs : r.latencyDownloadIncreaseMs;
    r.worseDirection = uploadWorse ? "upload" : "download";
    r.bufferbloatGrade = std::string(bufferbloatGrade(*r.latencyIncreaseMs));

    r.gatewayLatencyIdleMs = report.gatewayLatencyIdleMs;
    r.gatewayLatencyDownloadMedianMs = report.gatewayLatencyDownloadMedianMs;
    r.gatewayLatencyUploadMedianMs = report.gatewayLatencyUploadMedianMs;
    if (report.gatewayLatencyIdleMs) {
        const double gatewayIdle = *report.gatewayLatencyIdleMs;
        const auto& loaded = uploadWorse ? report.gatewayLatencyUploadMedianMs
                                         : report.gatewayLatencyDownloadMedianMs;
        if (loaded)
            r.gatewayLatencyIncreaseMs = hundredths(std::max(0.0, *loaded - gatewayIdle));
    }
    if (r.gatewayLatencyIncreaseMs) {
        if (auto where = bufferbloatLocation(*r.latencyIncreaseMs, *r.gatewayLatencyIncreaseMs))
            r.bufferbloatLocation = std::string(*where);
    }
    return r;
}

std::optional<ResponsivenessFinding> responsivenessFinding(const HLVResponsiveness& r) {
    if (!r.bufferbloatGrade || !r.latencyIncreaseMs || !r.worseDirection ||
        !gradeAtLeastAsBadAs(*r.bufferbloatGrade, kBufferbloatAlertFrom))
        return std::nullopt;
    ResponsivenessFinding f;
    f.alert = fmt::format(
        "While the line was busy ({}), the round trip grew by {} ms over its idle {} ms "
        "(bufferbloat grade {}): calls and games stutter whenever someone downloads or uploads.",
        *r.worseDirection, milliseconds(*r.latencyIncreaseMs), milliseconds(*r.latencyIdleMs),
        *r.bufferbloatGrade);
    f.action =
        "Turn on smart queue management (SQM, with fq_codel or cake) in the router, with the "
        "upload and download limits set slightly below the line's measured rates (about 90 %).";
    return f;
}

}  // namespace halvane::analysis
