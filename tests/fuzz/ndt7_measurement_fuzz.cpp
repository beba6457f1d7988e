// Any bytes as an ndt7 text message from a server: a measurement or none, never a crash; a
// parsed measurement gives a sample or none, never a negative or non-finite one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/device/ndt7_measurement.hpp"
#include "halvane/device/speed_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto measurement = halvane::parseNdt7Measurement(text);
    if (!measurement)
        return 0;
    auto sample = halvane::speedCheckSample(halvane::Ndt7Origin::client, *measurement);
    if (sample && (!std::isfinite(*sample) || *sample < 0))
        __builtin_trap();
    return 0;
}
