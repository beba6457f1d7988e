// The port list loader over arbitrary bytes, and every port text it yields through the port
// number rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/connectivity/detail/port_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    halvane::parsePortNumber(input);
    auto parsed = halvane::parsePortList(input);
    if (parsed) {
        for (const auto& entry : *parsed)
            halvane::parsePortNumber(entry.port);
    }
    return 0;
}
