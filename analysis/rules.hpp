#pragma once
// Every number the analysis judges by, in one place. docs/analysis.md states each one with its
// reason, its source and how the code applies it; a unit test reads `kThresholds` and checks the
// document says the same.
#include <cstdint>
#include <string_view>

namespace halvane::analysis::rules {

// Labels and colours, as the viewer shows them.
inline constexpr std::string_view kGreen = "green";
inline constexpr std::string_view kOrange = "orange";
inline constexpr std::string_view kRed = "red";
inline constexpr std::string_view kGrey = "grey";

// Speed bands, Mbit/s: the lowest download and upload rate of each band; a band needs both.
// Below the last one: "Poor".
inline constexpr double kSpeedExcellentMbps = 100;
inline constexpr double kSpeedExcellentUpMbps = 20;
inline constexpr double kSpeedGoodMbps = 25;
inline constexpr double kSpeedGoodUpMbps = 3;
inline constexpr double kSpeedFairMbps = 10;
inline constexpr double kSpeedFairUpMbps = 1;

// Ping series to hosts on the Internet. The delay bounds are one-way delays: the code compares
// half the average round trip with them.
inline constexpr double kInternetGreenOneWayMs = 150;
inline constexpr double kInternetOrangeOneWayMs = 400;
inline constexpr double kInternetJitterMs = 50;  // beyond it, at best orange
inline constexpr double kInternetGreenLossPercent = 1;
inline constexpr double kInternetOrangeLossPercent = 5;

// Ping series on the home network (the devices and the router's quality entry): loss only; their
// round-trip times are shown, not judged.
inline constexpr double kLanGreenLossPercent = 1;
inline constexpr double kLanOrangeLossPercent = 5;

// A ping time above this is no measurement: each reply is timed from the latest of requests sent
// once a second.
inline constexpr double kImplausiblePingMs = 10000;

// Server reachability summary: orange from this share reached (green only when all are).
inline constexpr double kServersOrangePercent = 50;

// Alerts: each fires strictly beyond its number.
inline constexpr double kRouterLossAlertPercent = 5;      // above
inline constexpr double kSlowDownloadAlertMbps = 10;      // below
inline constexpr double kHighLatencyAlertOneWayMs = 150;  // above: half the median round trip
inline constexpr std::int64_t kHighLatencyMinHosts = 3;   // Internet hosts the median needs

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
    {"speed-excellent-up", kSpeedExcellentUpMbps},
    {"speed-good", kSpeedGoodMbps},
    {"speed-good-up", kSpeedGoodUpMbps},
    {"speed-fair", kSpeedFairMbps},
    {"speed-fair-up", kSpeedFairUpMbps},
    {"internet-green-latency", kInternetGreenOneWayMs},
    {"internet-orange-latency", kInternetOrangeOneWayMs},
    {"internet-jitter", kInternetJitterMs},
    {"internet-green-loss", kInternetGreenLossPercent},
    {"internet-orange-loss", kInternetOrangeLossPercent},
    {"lan-green-loss", kLanGreenLossPercent},
    {"lan-orange-loss", kLanOrangeLossPercent},
    {"implausible-ping", kImplausiblePingMs},
    {"servers-orange", kServersOrangePercent},
    {"alert-router-loss", kRouterLossAlertPercent},
    {"alert-slow-download", kSlowDownloadAlertMbps},
    {"alert-high-latency", kHighLatencyAlertOneWayMs},
    {"alert-high-latency-hosts", static_cast<double>(kHighLatencyMinHosts)},
    {"alert-telnet", static_cast<double>(kTelnetPort)},
    {"dns-lookup-targets", static_cast<double>(kLookupTargets)},
    {"tcp-only-probes", static_cast<double>(kTcpOnlyProbeCount)},
};

}  // namespace halvane::analysis::rules
