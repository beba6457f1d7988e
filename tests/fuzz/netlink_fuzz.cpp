// The netlink answer decoders (routes, neighbours, nl80211) on an arbitrary receive buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/lansweep/detail/wifi_network.hpp"
#include "halvane/platform/detail/netlink.hpp"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    netlink::Bytes bytes(data, size);
    (void)netlink::parseAttributes(bytes);
    auto views = netlink::splitMessages(bytes);
    if (!views)
        return 0;
    (void)RouteTable::defaultRoute(*views);
    (void)MacFinder::macFromNeighbours(*views, {10, 0, 0, 1}, 0);
    for (const auto& view : *views) {
        (void)MacFinder::parseNeighbour(view);
        (void)WifiNetworkReader::ssidFromInterface(view);
        (void)WifiNetworkReader::associatedBss(view);
    }
    auto network = WifiNetworkReader::fromMessages(*views, *views);
    if (network.ssid && network.ssid->size() > 32 * 3)
        __builtin_trap();  // 32 bytes at most, each at worst three bytes of U+FFFD
    return 0;
}
