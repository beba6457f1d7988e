#pragma once
// How the record writes a round-trip time. Engines and services keep exact integer durations; these
// rules turn them into the record's values once, when a record entry is built.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvane {

// A ping's time as the backend has always read it: milliseconds formatted "%.02f" with a point
// whatever the locale, read back as a 32-bit float (0 when it does not read back, or is not a
// finite number): 12.346 ms -> 12.35, 0.004 ms -> 0.
float reportedPingMilliseconds(double milliseconds);
float reportedPingMilliseconds(std::chrono::nanoseconds roundTrip);
std::vector<float> reportedPingMilliseconds(
    const std::vector<std::chrono::nanoseconds>& roundTrips);

// A traceroute probe's time in whole milliseconds, truncated toward zero; a value that is not
// finite or out of range becomes 0 rather than undefined behaviour.
std::int64_t wholeMilliseconds(double milliseconds);

}  // namespace halvane
