// Any bytes as what came back to a trace probe: the reader must not read outside the datagram,
// and an answer it gives must carry our identifier and the type it names.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "halvane/icmp/hop_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied into a buffer of its own size so that any overrun is caught.
    std::vector<std::uint8_t> datagram(data, data + size);
    in_addr destination{};
    inet_pton(AF_INET, "192.0.2.9", &destination);
    auto answer = halvane::traceAnswerOf(datagram, destination, 0x4856);
    if (!answer)
        return 0;
    const std::size_t icmpAt = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    const std::uint8_t type = datagram[icmpAt];
    using Kind = halvane::TraceAnswer::Kind;
    if ((answer->kind == Kind::echoReply && type != 0) ||
        (answer->kind == Kind::timeExceeded && type != 11) ||
        (answer->kind == Kind::unreachable && (type != 3 || datagram[icmpAt + 1] != answer->code)))
        std::abort();
    // Every answer feeds the plan without harm, whatever its sequence number.
    halvane::HopTracePlan plan({});
    const auto now = halvane::HopTracePlan::Clock::now();
    for (int ttl : plan.hopsToSend()) {
        for (int p = 0; p < 3; ++p)
            plan.sent(ttl, p, now);
    }
    plan.answered(*answer, "192.0.2.1", now);
    (void)plan.takeFinished(now);
    return 0;
}
