// Any bytes as a deployment file: a value or an error naming the key, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/sdk/deployment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto d =
        halvane::Deployment::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!d && d.error().empty())
        __builtin_trap();
    return 0;
}
