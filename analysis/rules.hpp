#pragma once
// Every number the analysis judges by, in one place. docs/analysis.md states each one with its
// reason and source; a unit test reads `kThresholds` and checks the document says the same.
#include <cstdint>
#include <string_view>

namespace halvane::analysis::rules {

// Labels and colours, as the viewer shows them.
inline constexpr std::string_view kGreen = "green";
inline constexpr std::string_view kOrange = "orange";
inline constexpr std::string_view kRed = "red";
inline constexpr std::string_view kGrey = "grey";

// Download rate bands, Mbit/s: the lowest rate of each band. Below the last one: "Poor".
inline constexpr double kSpeedExcellentMbps = 100;
inline constexpr double kSpeedGoodMbps = 25;
inline constexpr double kSpeedFairMbps = 10;

// Ping series to hosts on the Internet: the highest average, jitter and loss of each colour.
inline constexpr double kInternetGreenLatencyMs = 50;
inline constexpr double kInternetGreenJitterMs = 10;
inline constexpr double kInternetGreenLossPercent = 1;
inline constexpr double kInternetOrangeLatencyMs = 150;
inline constexpr double kInternetOrangeJitterMs = 30;
inline constexpr double kInternetOrangeLossPercent = 5;

// Ping series on the home network (the devices and the router's quality entry).
inline constexpr double kLanGreenLatencyMs = 10;
inline constexpr double kLanGreenLossPercent = 1;
inline constexpr double kLanOrangeLatencyMs = 50;
inline constexpr double kLanOrangeLossPercent = 5;

// Server reachability summary: orange from this share reached (green only when all are).
inline constexpr double kServersOrangePercent = 50;

// Alerts: each fires strictly beyond its number.
inline constexpr double kRouterLossAlertPercent = 5;  // above
inline constexpr double kSlowDownloadAlertMbps = 10;  // below
inline constexpr double kHighLatencyAlertMs = 100;    // above (median of the Internet hosts)

// Facts of the record the rules rely on.
inline constexpr std::int64_t kTelnetPort = 23;
inline constexpr std::int64_t kLookupTargets = 2;      // names the scan resolves
inline constexpr std::int64_t kTcpOnlyProbeCount = 1;  // num_packets_sent of a TCP-only device

struct Threshold {
    std::string_view id;  // the rule's name in docs/analysis.md
    double value;
};

inline constexpr Threshold kThresholds[] = {
    {"speed-excellent", kSpeedExcellentMbps},
    {"speed-good", kSpeedGoodMbps},
    {"speed-fair", kSpeedFairMbps},
    {"internet-green-latency", kInternetGreenLatencyMs},
    {"internet-green-jitter", kInternetGreenJitterMs},
    {"internet-green-loss", kInternetGreenLossPercent},
    {"internet-orange-latency", kInternetOrangeLatencyMs},
    {"internet-orange-jitter", kInternetOrangeJitterMs},
    {"internet-orange-loss", kInternetOrangeLossPercent},
    {"lan-green-latency", kLanGreenLatencyMs},
    {"lan-green-loss", kLanGreenLossPercent},
    {"lan-orange-latency", kLanOrangeLatencyMs},
    {"lan-orange-loss", kLanOrangeLossPercent},
    {"servers-orange", kServersOrangePercent},
    {"alert-router-loss", kRouterLossAlertPercent},
    {"alert-slow-download", kSlowDownloadAlertMbps},
    {"alert-high-latency", kHighLatencyAlertMs},
    {"alert-telnet", static_cast<double>(kTelnetPort)},
    {"dns-lookup-targets", static_cast<double>(kLookupTargets)},
    {"tcp-only-probes", static_cast<double>(kTcpOnlyProbeCount)},
};

}  // namespace halvane::analysis::rules
