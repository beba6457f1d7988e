// URLs and answers that LAN devices hand the router step: the URL check must never accept what
// it cannot rebuild to the same parts on the same host, the WAN service finder and the SOAP
// answer reader must cope with any bytes, and an address read from an answer is a plain IPv4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvane/upnp/detail/wan_address.hpp"
#include "halvane/upnp/lan_url.hpp"

namespace {

void checkUrl(std::string_view text) {
    auto parsed = halvane::parseLanUrl(text);
    if (!parsed)
        return;
    // What is fetched is the rebuilt text: it must read back as the same parts.
    auto again = halvane::parseLanUrl(parsed->text());
    if (!again || !(*again == *parsed))
        std::abort();
    if (!halvane::lanUrlOn(parsed->text(), parsed->host))
        std::abort();
    for (char c : parsed->text())
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkUrl(bytes);

    static const auto base = halvane::parseLanUrl("http://192.168.1.1:5000/igd/rootDesc.xml");
    if (auto resolved = halvane::resolveLanReference(*base, bytes)) {
        checkUrl(*resolved);
        auto on = halvane::lanUrlOn(*resolved, base->host);
        if (on && on->host != base->host)
            std::abort();
    }

    auto wan = halvane::findWanConnectionService(bytes);
    if (wan.service && (wan.service->controlUrl.empty() || wan.service->serviceType.empty()))
        std::abort();
    if (auto address = halvane::decodeExternalIPAddress(bytes)) {
        auto url = halvane::parseLanUrl("http://" + *address + "/");
        if (!url || url->host != *address)
            std::abort();
    }
    return 0;
}
