#include "halvane/lansweep/detail/mac_finder.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "halvane/lansweep/detail/lan_properties.hpp"

namespace halvane {
namespace {

// INCOMPLETE is still asking, FAILED gave up, NONE was never resolved: none holds an address.
bool isResolved(std::uint16_t state) {
    return state != NUD_NONE && (state & (NUD_INCOMPLETE | NUD_FAILED)) == 0;
}

std::optional<std::string> macText(const std::vector<std::uint8_t>& lladdr) {
    if (lladdr.size() != 6)
        return std::nullopt;
    char text[18];
    std::snprintf(text, sizeof text, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", lladdr[0], lladdr[1],
                  lladdr[2], lladdr[3], lladdr[4], lladdr[5]);
    std::string mac(text);
    // Placeholders, not hardware addresses.
    if (mac == "00:00:00:00:00:00" || mac == "08:00:00:00:00:00")
        return std::nullopt;
    return mac;
}

}  // namespace

std::optional<NeighbourEntry> MacFinder::parseNeighbour(const netlink::MessageView& message) {
    if (message.type != RTM_NEWNEIGH)
        return std::nullopt;
    auto header = netlink::readStruct<ndmsg>(message.payload);
    if (!header || header->ndm_family != AF_INET)
        return std::nullopt;
    auto body = netlink::afterHeader(message.payload, sizeof(ndmsg));
    auto attributes = body ? netlink::parseAttributes(*body) : std::nullopt;
    if (!attributes)
        return std::nullopt;
    NeighbourEntry entry;
    entry.interfaceIndex = header->ndm_ifindex;
    entry.state = header->ndm_state;
    if (auto dst = netlink::findAttribute(*attributes, NDA_DST); dst && dst->size() == 4) {
        std::array<std::uint8_t, 4> address;
        std::copy(dst->begin(), dst->end(), address.begin());
        entry.address = address;
    }
    if (auto lladdr = netlink::findAttribute(*attributes, NDA_LLADDR))
        entry.linkLayerAddress.assign(lladdr->begin(), lladdr->end());
    return entry;
}

std::optional<std::string> MacFinder::macFromNeighbours(
    const std::vector<netlink::MessageView>& dump, const std::array<std::uint8_t, 4>& address,
    int interfaceIndex) {
    for (const auto& message : dump) {
        auto entry = parseNeighbour(message);
        if (!entry || entry->address != address)
            continue;
        if (interfaceIndex != 0 && entry->interfaceIndex != interfaceIndex)
            continue;
        if (!isResolved(entry->state))
            continue;
        if (auto mac = macText(entry->linkLayerAddress))
            return mac;
    }
    return std::nullopt;
}

namespace {

// The neighbour dump and the Wi-Fi interface's index (0: none configured, any will do); none
// when either cannot be had. `keep` holds the bytes the views point into.
std::optional<std::vector<netlink::MessageView>> neighbourDump(const std::string& interface,
                                                               std::vector<netlink::Message>& keep,
                                                               int& interfaceIndex) {
    interfaceIndex = 0;
    if (auto name = LANProperties::wifiInterface(interface)) {
        interfaceIndex = static_cast<int>(if_nametoindex(name->c_str()));
        if (interfaceIndex == 0)
            return std::nullopt;
    }
    ndmsg request{};
    request.ndm_family = AF_INET;
    auto answer = netlink::routeRequest(
        RTM_GETNEIGH, NLM_F_DUMP,
        netlink::Bytes(reinterpret_cast<const std::uint8_t*>(&request), sizeof request));
    if (!answer)
        return std::nullopt;
    keep = std::move(answer.value());
    std::vector<netlink::MessageView> views;
    views.reserve(keep.size());
    for (const auto& message : keep) {
        if (auto view = netlink::parseMessage(message))
            views.push_back(*view);
    }
    return views;
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view ip) {
    std::array<std::uint8_t, 4> address;
    std::string text(ip);
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1)
        return std::nullopt;
    return address;
}

}  // namespace

std::optional<std::uint16_t> MacFinder::stateFromNeighbours(
    const std::vector<netlink::MessageView>& dump, const std::array<std::uint8_t, 4>& address,
    int interfaceIndex) {
    for (const auto& message : dump) {
        auto entry = parseNeighbour(message);
        if (!entry || entry->address != address)
            continue;
        if (interfaceIndex != 0 && entry->interfaceIndex != interfaceIndex)
            continue;
        return entry->state;
    }
    return std::nullopt;
}

std::optional<std::string> MacFinder::ip2mac(std::string_view ip, const std::string& interface) {
    auto address = ipv4Bytes(ip);
    if (!address)
        return std::nullopt;
    std::vector<netlink::Message> keep;
    int interfaceIndex = 0;
    auto views = neighbourDump(interface, keep, interfaceIndex);
    if (!views)
        return std::nullopt;
    return macFromNeighbours(*views, *address, interfaceIndex);
}

bool MacFinder::neighbourFailed(std::string_view ip, const std::string& interface) {
    auto address = ipv4Bytes(ip);
    if (!address)
        return false;
    std::vector<netlink::Message> keep;
    int interfaceIndex = 0;
    auto views = neighbourDump(interface, keep, interfaceIndex);
    if (!views)
        return false;
    auto state = stateFromNeighbours(*views, *address, interfaceIndex);
    return state && (*state & NUD_FAILED) != 0;
}

}  // namespace halvane
