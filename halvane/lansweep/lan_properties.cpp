#include "halvane/lansweep/detail/lan_properties.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/lansweep/detail/wifi_network.hpp"
#include "halvane/lansweep/network_calculator.hpp"

namespace halvane {
namespace {

std::optional<std::string> ipv4Text(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET)
        return std::nullopt;
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr)
        return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<std::string> LANProperties::wifiInterface(const std::string& interface) {
    if (!interface.empty())
        return interface;
    return RouteTable::defaultRouteInterface();
}

std::optional<MMDevice> LANProperties::localIPAddress(const std::string& interface) {
    auto device = localIPAddressWithoutHostname(interface);
    if (device)
        device->hostname = getHostFromIPAddress(device->ipAddress);
    return device;
}

std::optional<MMDevice> LANProperties::localIPAddressWithoutHostname(const std::string& interface) {
    auto name = wifiInterface(interface);
    if (!name)
        return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    MMDevice device;
    device.ipAddress = "error";
    // With several IPv4 addresses on the interface, the last one listed stands.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || *name != entry->ifa_name)
            continue;
        auto address = ipv4Text(entry->ifa_addr);
        if (!address)
            continue;
        device.ipAddress = *address;
        device.subnetMask = ipv4Text(entry->ifa_netmask);
    }
    if (device.ipAddress == "error")
        return std::nullopt;
    device.isLocalDevice = true;
    return device;
}

std::optional<std::vector<std::string>> LANProperties::getAllHostsForIPAndSubnet(
    std::string_view ip, std::string_view mask) {
    return NetworkCalculator::getAllHostsForIPAndSubnet(ip, mask);
}

std::optional<std::string> LANProperties::getHostFromIPAddress(std::string_view ip) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;  // a numeric address only: never a forward look-up
    addrinfo* results = nullptr;
    std::string text(ip);
    if (getaddrinfo(text.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(results, &freeaddrinfo);

    char host[NI_MAXHOST];
    // NI_NAMEREQD: an address without a name is a failure, not its own numeric text.
    if (getnameinfo(results->ai_addr, results->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return std::nullopt;
    if (host[0] == '\0')
        return std::nullopt;
    return std::string(host);
}

std::string LANProperties::fetchSSIDInfo(const std::string& interface) {
    if (auto name = wifiInterface(interface)) {
        auto network = WifiNetworkReader::current(*name);
        if (network.ssid && !network.ssid->empty())
            return *network.ssid;
    }
    return "No WiFi Available";
}

}  // namespace halvane
