#include "halvane/lansweep/detail/route_table.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

namespace halvane {
namespace {

std::optional<std::uint32_t> u32(std::optional<netlink::Bytes> payload) {
    if (!payload)
        return std::nullopt;
    return netlink::readStruct<std::uint32_t>(*payload);
}

std::optional<std::string> ipv4Text(std::optional<netlink::Bytes> payload) {
    if (!payload || payload->size() != 4)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, payload->data(), text, sizeof text) == nullptr)
        return std::nullopt;
    return std::string(text);
}

// A multipath default route names its interfaces per next hop; the first hop stands for it.
std::optional<DefaultRoute> firstNextHop(netlink::Bytes multipath) {
    auto hop = netlink::readStruct<rtnexthop>(multipath);
    if (!hop || hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > multipath.size())
        return std::nullopt;
    DefaultRoute route;
    route.interfaceIndex = hop->rtnh_ifindex;
    auto hopAttributes = netlink::parseAttributes(
        multipath.subspan(sizeof(rtnexthop), hop->rtnh_len - sizeof(rtnexthop)));
    if (hopAttributes)
        route.gateway = ipv4Text(netlink::findAttribute(*hopAttributes, RTA_GATEWAY));
    return route;
}

std::optional<DefaultRoute> parseDefaultRoute(const netlink::MessageView& message) {
    if (message.type != RTM_NEWROUTE)
        return std::nullopt;
    auto header = netlink::readStruct<rtmsg>(message.payload);
    if (!header || header->rtm_family != AF_INET || header->rtm_dst_len != 0 ||
        header->rtm_type != RTN_UNICAST)
        return std::nullopt;
    auto body = netlink::afterHeader(message.payload, sizeof(rtmsg));
    auto attributes = body ? netlink::parseAttributes(*body) : std::nullopt;
    if (!attributes)
        return std::nullopt;
    // Table ids above 255 only fit the attribute; the header then says RT_TABLE_UNSPEC.
    std::uint32_t table =
        u32(netlink::findAttribute(*attributes, RTA_TABLE)).value_or(header->rtm_table);
    if (table != RT_TABLE_MAIN)
        return std::nullopt;

    std::optional<DefaultRoute> route;
    if (auto oif = u32(netlink::findAttribute(*attributes, RTA_OIF))) {
        route = DefaultRoute{};
        route->interfaceIndex = static_cast<int>(*oif);
        route->gateway = ipv4Text(netlink::findAttribute(*attributes, RTA_GATEWAY));
    } else if (auto multipath = netlink::findAttribute(*attributes, RTA_MULTIPATH)) {
        route = firstNextHop(*multipath);
    }
    if (!route || route->interfaceIndex <= 0)
        return std::nullopt;
    route->priority = u32(netlink::findAttribute(*attributes, RTA_PRIORITY)).value_or(0);
    return route;
}

}  // namespace

std::optional<DefaultRoute> RouteTable::defaultRoute(const std::vector<netlink::MessageView>& dump,
                                                     std::optional<int> interfaceIndex) {
    std::optional<DefaultRoute> best;
    for (const auto& message : dump) {
        auto route = parseDefaultRoute(message);
        if (route && interfaceIndex && route->interfaceIndex != *interfaceIndex)
            continue;
        if (route && (!best || route->priority < best->priority))
            best = route;
    }
    return best;
}

std::optional<DefaultRoute> RouteTable::ipv4DefaultRoute(std::optional<int> interfaceIndex) {
    rtmsg request{};
    request.rtm_family = AF_INET;
    auto answer = netlink::routeRequest(
        RTM_GETROUTE, NLM_F_DUMP,
        netlink::Bytes(reinterpret_cast<const std::uint8_t*>(&request), sizeof request));
    if (!answer)
        return std::nullopt;
    std::vector<netlink::MessageView> views;
    for (const auto& message : answer.value()) {
        if (auto view = netlink::parseMessage(message))
            views.push_back(*view);
    }
    return defaultRoute(views, interfaceIndex);
}

std::optional<std::string> RouteTable::defaultRouteInterface() {
    auto route = ipv4DefaultRoute();
    if (!route)
        return std::nullopt;
    std::array<char, IF_NAMESIZE> name{};
    if (if_indextoname(static_cast<unsigned>(route->interfaceIndex), name.data()) == nullptr)
        return std::nullopt;
    return std::string(name.data());
}

}  // namespace halvane
