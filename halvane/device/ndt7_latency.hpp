#pragma once
// Latency under load from an ndt7 test: the connection's idle round trip (its minimum RTT, which
// the handshake sets before any load), and the RTT samples while data moves. During a download
// the server's TCPInfo tells, since the server sends the data; during an upload our own socket
// does. A server that sends no TCPInfo leaves the download unmeasured, never 0.
#include <cstddef>
#include <optional>
#include <vector>

#include "halvane/device/ndt7_measurement.hpp"

namespace halvane {

struct LatencySummary {
    double medianMs = 0;
    double p90Ms = 0;
    std::size_t samples = 0;
    bool operator==(const LatencySummary&) const = default;
};

// Median and 90th percentile (linear between the nearest ranks), in ms with three decimals (the
// kernel's microseconds);
// none for no sample.
std::optional<LatencySummary> summarizeLatency(std::vector<double> milliseconds);

class Ndt7LatencyRecorder {
  public:
    // Takes what counts from one measurement callback; everything else is ignored.
    void add(Ndt7Origin origin, Ndt7TestKind kind, const Ndt7Measurement& measurement);
    void clear();

    // The smallest MinRTT either side reported, in ms.
    std::optional<double> idleMs() const;
    std::optional<LatencySummary> download() const { return summarizeLatency(download_); }
    std::optional<LatencySummary> upload() const { return summarizeLatency(upload_); }

  private:
    std::vector<double> download_;
    std::vector<double> upload_;
    std::optional<std::int64_t> minRttUs_;
};

}  // namespace halvane
