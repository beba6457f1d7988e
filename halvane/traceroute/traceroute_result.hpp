#pragma once
// What a finished trace leaves for the report: the round-trip times of every router that
// answered, keyed by its address, and how the report takes them in.
#include <map>
#include <string>
#include <vector>

#include "halvane/report/report.hpp"
#include "halvane/traceroute/p_tracer_route_res_model.hpp"

namespace halvane {

struct TracerouteResult {
    // Router address -> round-trip times in milliseconds, one per probe slot (0.0 for a probe
    // without answer). No hop numbers: a router met at two hops keeps the later hop's times.
    std::map<std::string, std::vector<double>> hops;
    std::string hostname = "Unknown";
    std::string destination;  // as configured, not as resolved

    bool operator==(const TracerouteResult&) const = default;
};

// A hop record's times in milliseconds, each rounded to three decimals (slots below zero,
// which the engine does not produce, are left out).
std::vector<double> hopMilliseconds(const PTracerRouteResModel& record);

// Appends one Trace per result, in order, to report.traceroute; entries already there stay.
void addTracerouteResults(Report& report, const std::vector<TracerouteResult>& results);

}  // namespace halvane
