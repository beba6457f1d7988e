#include "halvane/traceroute/detail/traceroute_result.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "halvane/report/round_trip_time.hpp"

namespace halvane {

HopMap::HopMap(std::initializer_list<Entry> entries) {
    for (const auto& [address, times] : entries)
        set(address, times);
}

void HopMap::set(const std::string& address, std::vector<double> times) {
    Probes probes;
    for (double ms : times)
        probes.push_back(ms > 0 ? twoDecimals(ms) : std::nullopt);
    set(address, std::move(times), std::move(probes));
}

void HopMap::set(const std::string& address, std::vector<double> times, Probes probes) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == address) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            probes_.erase(probes_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    entries_.emplace_back(address, std::move(times));
    probes_.push_back(std::move(probes));
}

const std::vector<double>& HopMap::at(const std::string& address) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == address; });
    if (it == entries_.end())
        throw std::out_of_range("no hop with address " + address);
    return it->second;
}

const HopMap::Probes& HopMap::probesAt(const std::string& address) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == address; });
    if (it == entries_.end())
        throw std::out_of_range("no hop with address " + address);
    return probes_[static_cast<std::size_t>(it - entries_.begin())];
}

std::optional<double> twoDecimals(double milliseconds) {
    if (!std::isfinite(milliseconds))
        return std::nullopt;
    // As text and back, like the three-decimal times: from_chars ignores the locale.
    const std::string text = fmt::format("{:.2f}", milliseconds);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

HopMap::Probes hopProbeMilliseconds(const PTracerRouteResModel& record) {
    HopMap::Probes probes;
    probes.reserve(record.durations.size());
    for (double seconds : record.durations) {
        if (!(seconds >= 0))
            continue;
        probes.push_back(seconds > 0 ? twoDecimals(seconds * 1000) : std::nullopt);
    }
    return probes;
}

std::vector<double> hopMilliseconds(const PTracerRouteResModel& record) {
    std::vector<double> values;
    values.reserve(record.durations.size());
    for (double seconds : record.durations) {
        if (!(seconds >= 0))
            continue;
        // Three decimals as text and back: what the report has always carried. from_chars,
        // unlike strtod, does not depend on the locale's decimal point.
        const std::string text = fmt::format("{:.3f}", seconds * 1000);
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        values.push_back(value);
    }
    return values;
}

std::vector<Trace> tracesOf(const std::vector<TracerouteResult>& results) {
    std::vector<Trace> traces;
    for (const TracerouteResult& result : results) {
        Trace trace;
        trace.dnsDestinationIP = result.destination;
        for (const auto& [address, times] : result.hops) {
            TraceHop hop;
            hop.dnsIP = address;
            hop.dnsName = result.hostname;
            for (double ms : times)
                hop.rttValues.push_back(wholeMilliseconds(ms));
            hop.rttMs = result.hops.probesAt(address);
            if (auto name = result.hopNames.find(address); name != result.hopNames.end())
                hop.hopName = name->second;
            trace.hops.push_back(std::move(hop));
        }
        traces.push_back(std::move(trace));
    }
    return traces;
}

}  // namespace halvane
