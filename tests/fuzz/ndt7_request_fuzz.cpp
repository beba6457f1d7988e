// What our ndt7 server reads from a client before a test, over arbitrary bytes: the path, the
// Sec-WebSocket-Protocol field and the Host field the Locate answer is built on. A Host that
// passes makes URLs that the library's own URL parser takes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvane/device/ndt7_locate.hpp"
#include "server/ndt7_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    halvane::server::ndt7Route(bytes);
    halvane::server::offersNdt7Subprotocol(bytes);
    if (auto host = halvane::server::ndt7LocateHost(bytes)) {
        for (bool tls : {false, true}) {
            auto body = halvane::server::encodeNdt7Locate(*host, tls);
            auto parsed = halvane::parseNdt7LocateResponse(
                body, tls ? halvane::Ndt7Scheme::wss : halvane::Ndt7Scheme::ws);
            if (!parsed || parsed->size() != 1)
                std::abort();
        }
    }
    return 0;
}
