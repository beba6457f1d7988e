#pragma once
// The router's round trip during a speed test: a few echo requests a second to the IPv4 default
// gateway, from a short idle sample before the test until its end. Set beside the speed server's
// round trip it tells where the queue is: when the router's rises too, the queue is at home.
// Each reply belongs to the phase its request was sent in.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/device/ndt7_latency.hpp"
#include "halvane/device/ndt7_measurement.hpp"
#include "halvane/platform/error.hpp"

namespace halvane {

enum class LoadPhase { idle, download, upload, between };

// When each direction ran, as the test reported it; a direction that did not run has neither.
struct LoadPhases {
    using TimePoint = std::chrono::system_clock::time_point;
    std::optional<TimePoint> downloadStart;
    std::optional<TimePoint> downloadEnd;
    std::optional<TimePoint> uploadStart;
    std::optional<TimePoint> uploadEnd;

    // Takes one of the test's running reports at `at`.
    void mark(Ndt7TestKind kind, bool running, TimePoint at);
};

// Idle before the first direction started; a direction from its start to its end (or on, while
// it has not ended); `between` after a direction ended and before the next began, or after the
// last one, when the queue may still be draining.
LoadPhase loadPhaseAt(const LoadPhases& phases, LoadPhases::TimePoint sentAt);

struct GatewayReply {
    LoadPhases::TimePoint sentAt;
    std::chrono::nanoseconds roundTrip{};
};

// Each figure absent when no reply fell into its phase.
struct GatewayLatency {
    std::optional<double> idleMs;  // the smallest idle round trip, as the server's idle is
    std::optional<LatencySummary> download;
    std::optional<LatencySummary> upload;
    bool operator==(const GatewayLatency&) const = default;
};

GatewayLatency gatewayLatencyOf(const std::vector<GatewayReply>& replies, const LoadPhases& phases);

// The kernel's IPv4 default gateway as dotted text; none without a default route.
std::optional<std::string> ipv4DefaultGateway();

// Pings the gateway on the main queue, where it must be used.
class GatewayLatencyProbe {
  public:
    struct Options {
        std::chrono::nanoseconds interval = std::chrono::milliseconds(200);
        // The idle sample: this many replies, or what came within the wait.
        std::size_t idleReplies = 3;
        std::chrono::nanoseconds idleWait = std::chrono::seconds(1);
        // Longer than any speed test: the series is stopped, it does not run out.
        std::int64_t maxRequests = 1000;
    };
    // Called once on the main queue when the test may begin: the idle sample is in, the wait is
    // over, or the pinging failed (then `failure` says why).
    using Ready = std::function<void()>;

    GatewayLatencyProbe(std::string gateway, Options options);
    explicit GatewayLatencyProbe(std::string gateway)
        : GatewayLatencyProbe(std::move(gateway), Options{}) {}
    ~GatewayLatencyProbe();
    GatewayLatencyProbe(const GatewayLatencyProbe&) = delete;
    GatewayLatencyProbe& operator=(const GatewayLatencyProbe&) = delete;

    void start(Ready ready);
    // The test's running reports, as they arrive.
    void mark(Ndt7TestKind kind, bool running);
    // Stops the pinging (replies still on their way are not awaited) and sums up.
    GatewayLatency finish();

    const std::string& gateway() const;
    // Why the pinging could not start (no ICMP socket, say); none once it has.
    const std::optional<Error>& failure() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace halvane
