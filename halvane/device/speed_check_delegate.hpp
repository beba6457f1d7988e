#pragma once
#include <optional>
#include <vector>

#include "halvane/device/ndt7_latency.hpp"

namespace halvane {

// Megabits per second. A direction without a counted sample has no speed: none, not 0.
struct SpeedResult {
    std::optional<double> down;
    std::optional<double> up;
    std::vector<double> downSegments;
    std::vector<double> upSegments;
    // Latency under load; each absent when it could not be measured.
    std::optional<double> latencyIdleMs;
    std::optional<LatencySummary> latencyDownload;
    std::optional<LatencySummary> latencyUpload;
    // The router's round trip at the same times; absent without a router, an ICMP socket or a
    // reply in the phase.
    std::optional<double> gatewayLatencyIdleMs;
    std::optional<LatencySummary> gatewayLatencyDownload;
    std::optional<LatencySummary> gatewayLatencyUpload;

    bool operator==(const SpeedResult&) const = default;
};

class SpeedCheckDelegate {
  public:
    virtual ~SpeedCheckDelegate() = default;
    // The speed test is over (not sent when it was cancelled). A failed test gives an empty
    // result.
    virtual void speedCheckDidFinish(SpeedResult result) = 0;
};

}  // namespace halvane
