#pragma once
// What a finished trace leaves for the report: the round-trip times of every router that
// answered, keyed by its address, and how the report takes them in.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/report/report.hpp"
#include "halvane/traceroute/p_tracer_route_res_model.hpp"

namespace halvane {

// Router address -> round-trip times in milliseconds, one per probe slot (0.0 for a probe
// without answer). No hop numbers, but the routers stay in the order the path met them, so the
// report reads from near to far; a router met at two hops moves to the later one, with its times.
// Beside the times, each router keeps its probes as answered (milliseconds) or not (none), so
// that an answer faster than the times' resolution is not taken for a lost probe.
class HopMap {
  public:
    using Entry = std::pair<std::string, std::vector<double>>;
    using Probes = std::vector<std::optional<double>>;

    HopMap() = default;
    HopMap(std::initializer_list<Entry> entries);

    // The probes are taken from the times: above 0 answered, anything else not.
    void set(const std::string& address, std::vector<double> times);
    void set(const std::string& address, std::vector<double> times, Probes probes);
    // Throws std::out_of_range for an address that never answered.
    const std::vector<double>& at(const std::string& address) const;
    const Probes& probesAt(const std::string& address) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    bool operator==(const HopMap&) const = default;

  private:
    std::vector<Entry> entries_;
    std::vector<Probes> probes_;  // one per entry, in the same order
};

struct TracerouteResult {
    HopMap hops;
    std::string hostname = "Unknown";
    std::string destination;  // as configured, not as resolved
    // Router address -> its own reverse name, for the routers that have one.
    std::map<std::string, std::string> hopNames;

    bool operator==(const TracerouteResult&) const = default;
};

// A hop record's times in milliseconds, each rounded to three decimals (slots below zero,
// which the engine does not produce, are left out).
std::vector<double> hopMilliseconds(const PTracerRouteResModel& record);

// The same slots as probes: milliseconds to two decimals for an answered probe (a duration above
// 0), none for a probe without answer; slots below zero are left out as above.
HopMap::Probes hopProbeMilliseconds(const PTracerRouteResModel& record);

// Milliseconds to two decimals, as the record writes a probe (0.4567 -> 0.46); none for a value
// that is not finite.
std::optional<double> twoDecimals(double milliseconds);

// One Trace per result, in order.
std::vector<Trace> tracesOf(const std::vector<TracerouteResult>& results);

}  // namespace halvane
