#include "halvane/icmp/detail/ping_milliseconds.hpp"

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

}  // namespace halvane
