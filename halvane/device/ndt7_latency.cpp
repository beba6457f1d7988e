#include "halvane/device/ndt7_latency.hpp"

#include <algorithm>
#include <cmath>

namespace halvane {
namespace {

// The kernel counts in microseconds: a lab's veth is a few of them, which two decimals of a
// millisecond would turn into a measured 0.
double thousandths(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// Linear between the two nearest ranks of the sorted samples.
double percentile(const std::vector<double>& sorted, double fraction) {
    double rank = fraction * static_cast<double>(sorted.size() - 1);
    auto below = static_cast<std::size_t>(std::floor(rank));
    auto above = std::min(below + 1, sorted.size() - 1);
    double weight = rank - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * weight;
}

}  // namespace

std::optional<LatencySummary> summarizeLatency(std::vector<double> milliseconds) {
    if (milliseconds.empty())
        return std::nullopt;
    std::sort(milliseconds.begin(), milliseconds.end());
    return LatencySummary{thousandths(percentile(milliseconds, 0.5)),
                          thousandths(percentile(milliseconds, 0.9)), milliseconds.size()};
}

void Ndt7LatencyRecorder::add(Ndt7Origin origin, Ndt7TestKind kind, const Ndt7Measurement& m) {
    if (!m.tcpInfo)
        return;
    const auto& info = *m.tcpInfo;
    if (info.minRTT && *info.minRTT > 0)
        minRttUs_ = std::min(minRttUs_.value_or(*info.minRTT), *info.minRTT);
    if (!info.rtt || *info.rtt <= 0)
        return;
    // The sender's RTT is the one the queue shows in: the server's on a download, ours on an
    // upload. The receiver's estimate rides on sparse ACK timing and says little.
    double ms = static_cast<double>(*info.rtt) / 1000.0;
    if (kind == Ndt7TestKind::download && origin == Ndt7Origin::server)
        download_.push_back(ms);
    else if (kind == Ndt7TestKind::upload && origin == Ndt7Origin::client)
        upload_.push_back(ms);
}

void Ndt7LatencyRecorder::clear() {
    download_.clear();
    upload_.clear();
    minRttUs_.reset();
}

std::optional<double> Ndt7LatencyRecorder::idleMs() const {
    if (!minRttUs_)
        return std::nullopt;
    return thousandths(static_cast<double>(*minRttUs_) / 1000.0);
}

}  // namespace halvane
