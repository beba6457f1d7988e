// The server list loader over arbitrary bytes: it must give entries or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/connectivity/detail/server_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = halvane::parseServerList(input);
    if (parsed) {
        for (const auto& entry : *parsed)
            (void)(entry.name.size() + entry.url.size());
    }
    return 0;
}
