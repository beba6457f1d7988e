#pragma once
// This device's facts on the LAN: its IPv4 address and mask on the Wi-Fi interface, reverse names,
// the current Wi-Fi network name, and the host list of its subnet. `interface` is the name the
// caller was configured with for the Wi-Fi role (empty: that of the IPv4 default route).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/lansweep/mm_device.hpp"

namespace halvane {

class LANProperties {
  public:
    // This device with its address, mask and reverse name, or none when the Wi-Fi interface has no
    // IPv4 address. Blocks for the reverse look-up: call it off the main queue.
    static std::optional<MMDevice> localIPAddress(const std::string& interface);
    // The same without the reverse look-up (hostname stays none): never blocks on the network.
    static std::optional<MMDevice> localIPAddressWithoutHostname(const std::string& interface);
    static std::optional<std::vector<std::string>> getAllHostsForIPAndSubnet(std::string_view ip,
                                                                             std::string_view mask);
    // The first name reverse resolution gives for a numeric address, or none. Blocks.
    static std::optional<std::string> getHostFromIPAddress(std::string_view ip);
    // The current Wi-Fi network's name, or "No WiFi Available".
    static std::string fetchSSIDInfo(const std::string& interface);

    // The interface in the Wi-Fi role: `interface` when named, else that of the IPv4 default
    // route (read now: the route may change between scans).
    static std::optional<std::string> wifiInterface(const std::string& interface);
};

}  // namespace halvane
