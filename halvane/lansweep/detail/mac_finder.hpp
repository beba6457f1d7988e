#pragma once
// The hardware address of a neighbour, from the kernel's neighbour (ARP) table over rtnetlink.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/platform/detail/netlink.hpp"

namespace halvane {

struct NeighbourEntry {
    int interfaceIndex = 0;
    std::uint16_t state = 0;  // NUD_* bits
    std::optional<std::array<std::uint8_t, 4>> address;
    std::vector<std::uint8_t> linkLayerAddress;
};

class MacFinder {
  public:
    // The MAC address of `ip` on the Wi-Fi interface `interface` (empty: that of the default
    // route) as "aa:bb:cc:dd:ee:ff", or none when the table has no complete entry for it.
    static std::optional<std::string> ip2mac(std::string_view ip, const std::string& interface);

    // Whether the neighbour table holds a FAILED entry for `ip` on the Wi-Fi interface
    // `interface` (as for ip2mac): the kernel asked and nobody answered. False when the table
    // cannot be read.
    static bool neighbourFailed(std::string_view ip, const std::string& interface);

    // One IPv4 neighbour message; none for anything else.
    static std::optional<NeighbourEntry> parseNeighbour(const netlink::MessageView& message);
    // The MAC of `address` in a neighbour dump, on `interfaceIndex` (0: on any interface). An
    // entry still resolving or failed, without a six-byte link-layer address, or with an all-zero
    // one gives none.
    static std::optional<std::string> macFromNeighbours(
        const std::vector<netlink::MessageView>& dump, const std::array<std::uint8_t, 4>& address,
        int interfaceIndex);
    // The NUD_* state of `address` in a neighbour dump, on `interfaceIndex` (0: any), or none
    // when the dump has no entry for it.
    static std::optional<std::uint16_t> stateFromNeighbours(
        const std::vector<netlink::MessageView>& dump, const std::array<std::uint8_t, 4>& address,
        int interfaceIndex);
};

}  // namespace halvane
