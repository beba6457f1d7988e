// Any bytes as the answer to a traceroute probe: the reader of "destination unreachable" must
// not read outside the datagram, and a code it gives must come from a type 3 message.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "halvane/traceroute/unreachable_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied into a buffer of its own size so that any overrun is caught.
    std::vector<std::uint8_t> datagram(data, data + size);
    in_addr destination{};
    inet_pton(AF_INET, "192.0.2.9", &destination);
    auto code = halvane::unreachableCodeForProbe(datagram, destination);
    if (code) {
        const std::size_t icmpAt = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
        if (datagram[icmpAt] != 3 || datagram[icmpAt + 1] != *code)
            std::abort();
        (void)halvane::unreachableMarker(*code);
    }
    return 0;
}
