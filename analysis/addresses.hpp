#pragma once
// What kind of IPv4 address a text names, as far as the topology rules care.
#include <string_view>

namespace halvane::analysis {

enum class AddressKind {
    privateUse,  // RFC 1918: 10/8, 172.16/12, 192.168/16
    shared,      // RFC 6598: 100.64/10, the providers' carrier-grade NAT space
    publicUse,   // any other unicast address
    special,     // this network, loopback, link-local, multicast, reserved, broadcast
    notIPv4,     // not a dotted-decimal IPv4 address
};

AddressKind addressKind(std::string_view text);

}  // namespace halvane::analysis
