#include "halvane/report/round_trip_time.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace halvane {

float reportedPingMilliseconds(double milliseconds) {
    if (!std::isfinite(milliseconds))
        return 0;
    char text[64];
    auto written =
        std::to_chars(text, text + sizeof text, milliseconds, std::chars_format::fixed, 2);
    if (written.ec != std::errc())
        return 0;
    float value = 0;
    auto read = std::from_chars(text, written.ptr, value);
    if (read.ec != std::errc())
        return 0;
    return value;
}

float reportedPingMilliseconds(std::chrono::nanoseconds roundTrip) {
    return reportedPingMilliseconds(std::chrono::duration<double, std::milli>(roundTrip).count());
}

std::vector<float> reportedPingMilliseconds(
    const std::vector<std::chrono::nanoseconds>& roundTrips) {
    std::vector<float> values;
    values.reserve(roundTrips.size());
    for (auto roundTrip : roundTrips)
        values.push_back(reportedPingMilliseconds(roundTrip));
    return values;
}

std::int64_t wholeMilliseconds(double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds >= 9.2233720368547758e18 ||
        milliseconds < -9.2233720368547758e18) {
        return 0;
    }
    return static_cast<std::int64_t>(std::trunc(milliseconds));
}

}  // namespace halvane
