#pragma once
// The IPv4 default route from the kernel's routing table (rtnetlink): which interface plays the
// Wi-Fi role when the deployment names none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvane/platform/detail/netlink.hpp"

namespace halvane {

struct DefaultRoute {
    int interfaceIndex = 0;
    std::optional<std::string> gateway;  // dotted text
    std::uint32_t priority = 0;
};

class RouteTable {
  public:
    // From the answer to an IPv4 route dump: the unicast route with a zero-length destination in
    // the main table, the lowest priority when there are several; with `interfaceIndex`, only
    // the routes through that interface count.
    static std::optional<DefaultRoute> defaultRoute(const std::vector<netlink::MessageView>& dump,
                                                    std::optional<int> interfaceIndex = {});

    static std::optional<DefaultRoute> ipv4DefaultRoute(std::optional<int> interfaceIndex = {});
    // The name of the default route's interface.
    static std::optional<std::string> defaultRouteInterface();
};

}  // namespace halvane
