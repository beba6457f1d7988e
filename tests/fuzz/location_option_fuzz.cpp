// Any text as `--location` or `--env`: parsing must never crash, and an accepted position is a
// real one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/scan_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto location = halvane::cli::parseLocation(text);
    if (location) {
        if (!std::isfinite(location->latitude) || std::fabs(location->latitude) > 90 ||
            !std::isfinite(location->longitude) || std::fabs(location->longitude) > 180) {
            std::abort();
        }
    }
    (void)halvane::cli::parseEnvironment(text);
    return 0;
}
