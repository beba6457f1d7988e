#include "halvane/traceroute/detail/traceroute_result.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "halvane/report/round_trip_time.hpp"

namespace halvane {

HopMap::HopMap(std::initializer_list<Entry> entries) {
    for (const auto& [address, times] : entries)
        set(address, times);
}

void HopMap::set(const std::string& address, std::vector<double> times) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == address; });
    entries_.emplace_back(address, std::move(times));
}

const std::vector<double>& HopMap::at(const std::string& address) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == address; });
    if (it == entries_.end())
        throw std::out_of_range("no hop with address " + address);
    return it->second;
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
            trace.hops.push_back(std::move(hop));
        }
        traces.push_back(std::move(trace));
    }
    return traces;
}

}  // namespace halvane
