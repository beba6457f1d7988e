#pragma once
// What kind of IPv4 address a text names, as far as the topology rules care.
#include <string_view>

namespace halvane::analysis {

enum class AddressKind {
    privateUse,  // RFC 1918: 10/8, 172.16/12, 192.168/16
    shared,      // RFC 6598: 100.64/10, the providers' carrier-grade NAT space
    dsLite,  // RFC 6333: 192.0.0.0/29, the DS-Lite tunnel between the home and the provider's NAT
    publicUse,  // any other unicast address
    special,    // this network, loopback, link-local, multicast, reserved, broadcast
    notIPv4,    // not a dotted-decimal IPv4 address
};

AddressKind addressKind(std::string_view text);

// An address of the provider's own NAT: shared (RFC 6598) or DS-Lite space.
inline bool providerNatSpace(AddressKind kind) {
    return kind == AddressKind::shared || kind == AddressKind::dsLite;
}

}  // namespace halvane::analysis
