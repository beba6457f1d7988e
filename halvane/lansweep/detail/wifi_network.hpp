#pragma once
// The Wi-Fi network an interface is joined to, from nl80211 (generic netlink): the SSID of the
// interface and the BSSID of the BSS it is associated with. Only reads what the kernel already
// knows; it never triggers a scan.
#include <optional>
#include <string>
#include <vector>

#include "halvane/platform/detail/netlink.hpp"

namespace halvane {

struct WifiNetwork {
    std::optional<std::string> ssid;   // UTF-8; bytes that are not become U+FFFD
    std::optional<std::string> bssid;  // "aa:bb:cc:dd:ee:ff"
};

struct AssociatedBss {
    std::string bssid;
    std::optional<std::string> ssid;  // from the BSS's information elements
};

class WifiNetworkReader {
  public:
    // The SSID in an answer to NL80211_CMD_GET_INTERFACE (present while connected).
    static std::optional<std::string> ssidFromInterface(const netlink::MessageView& message);
    // One entry of an NL80211_CMD_GET_SCAN dump, if it is the BSS the interface is joined to.
    static std::optional<AssociatedBss> associatedBss(const netlink::MessageView& message);
    // Both answers together; the SSID falls back to the associated BSS's own.
    static WifiNetwork fromMessages(const std::vector<netlink::MessageView>& interfaceAnswer,
                                    const std::vector<netlink::MessageView>& scanDump);

    // Asks the kernel about `interfaceName`. An interface that is not wireless or not joined, or a
    // kernel without nl80211, gives a network with neither value.
    static WifiNetwork current(const std::string& interfaceName);
};

}  // namespace halvane
