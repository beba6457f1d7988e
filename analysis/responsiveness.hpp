#pragma once
// Responsiveness: how much the round trip grows while the line is loaded (bufferbloat), from
// the speed step's latency keys. The increase of the loaded median over the idle round trip,
// in the worse direction, gives a letter grade; docs/analysis.md states the bands and their
// source.
#include <optional>
#include <string>
#include <string_view>

#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"

namespace halvane::analysis {

struct GradeBand {
    std::string_view grade;
    double belowMs;  // the increase must be under this for the grade
};

// The public bufferbloat grading (DSLReports' speed test FAQ): F from 400 ms on.
inline constexpr GradeBand kBufferbloatBands[] = {
    {"A+", 5}, {"A", 30}, {"B", 60}, {"C", 200}, {"D", 400},
};
inline constexpr std::string_view kBufferbloatWorstGrade = "F";
// From this grade on the page raises an alert and proposes smart queue management.
inline constexpr std::string_view kBufferbloatAlertFrom = "C";

std::string_view bufferbloatGrade(double increaseMs);

// Below this rise of the server's round trip there is no queue worth placing.
inline constexpr double kBufferbloatLocationFromMs = 30;
inline constexpr std::string_view kBufferbloatAtHome = "home network";
inline constexpr std::string_view kBufferbloatBeyondHome = "beyond the home network";

// Where the queue is, from the server's and the router's rise in the worse direction: at home
// when the router's is at least half the server's. None for a server rise under 30 ms.
std::optional<std::string_view> bufferbloatLocation(double serverIncreaseMs,
                                                    double gatewayIncreaseMs);

// Absent without an idle round trip or without any loaded median.
std::optional<HLVResponsiveness> responsiveness(const Report& report);

struct ResponsivenessFinding {
    std::string alert;
    std::string action;
};
// For a grade of C or worse; none otherwise.
std::optional<ResponsivenessFinding> responsivenessFinding(const HLVResponsiveness& r);

}  // namespace halvane::analysis
