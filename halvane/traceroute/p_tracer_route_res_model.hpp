#pragma once
// One hop of a traceroute: who answered the probes of one time-to-live and how fast.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

struct PTracerRouteResModel {
    // `slotCount` zero-filled probe slots for hop `hopNumber`.
    PTracerRouteResModel(int hopNumber, int slotCount);

    int hop = 0;                    // the time-to-live of the probes, from 1
    std::optional<std::string> ip;  // who answered (the last answer wins); none when silent
    std::vector<double> durations;  // seconds per probe; 0 means no answer
    int count = 0;                  // slots in `durations`
    std::int32_t status = 0;        // 1 when this hop is taken for the destination
    std::string dstIp;              // the destination
    // Set when a probe of this hop was answered "destination unreachable" (its ICMP code): the
    // hop that said so is the trace's last.
    std::optional<std::uint8_t> unreachableCode;

    // "seq:1 , dstIp:10.0.0.9, routeIp:10.0.0.1, durations:* * 12.345ms ... , status:0"
    std::string description() const;
    // The durations part of it: "* " for a slot without answer, " %.3fms" otherwise.
    std::string durationsDescription() const;
};

}  // namespace halvane
