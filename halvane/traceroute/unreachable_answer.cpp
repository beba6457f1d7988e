#include "halvane/traceroute/unreachable_answer.hpp"

#include <cstring>

#include "halvane/icmp/detail/icmp_packet.hpp"

namespace halvane {

std::optional<std::uint8_t> unreachableCodeForProbe(std::span<const std::uint8_t> datagram,
                                                    const in_addr& destination) {
    const std::size_t icmpAt = icmp::icmpOffsetInIPv4(datagram, icmp::kHeaderLength);
    if (icmpAt == icmp::kNotFound || datagram[icmpAt] != icmp::kTypeDestinationUnreachable)
        return std::nullopt;
    const std::uint8_t code = datagram[icmpAt + 1];
    // Behind the 8-byte error header: the IPv4 header of our probe and at least the first 8
    // bytes of what it carried (RFC 792).
    const auto quoted = datagram.subspan(icmpAt + icmp::kHeaderLength);
    if (quoted.size() < 20 || (quoted[0] >> 4) != 4)
        return std::nullopt;
    const std::size_t quotedHeader = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
    constexpr std::uint8_t kProtocolIcmp = 1;
    if (quotedHeader < 20 || quoted.size() < quotedHeader + 1 || quoted[9] != kProtocolIcmp)
        return std::nullopt;
    if (std::memcmp(&quoted[16], &destination.s_addr, 4) != 0)
        return std::nullopt;
    if (quoted[quotedHeader] != icmp::kTypeEchoRequest)
        return std::nullopt;
    return code;
}

std::string unreachableMarker(std::uint8_t code) {
    switch (code) {
        case 0:   // network unreachable
        case 6:   // destination network unknown
        case 8:   // source host isolated
        case 11:  // network unreachable for the type of service
            return "!N";
        case 1:   // host unreachable
        case 7:   // destination host unknown
        case 12:  // host unreachable for the type of service
            return "!H";
        case 2:
            return "!P";
        case 3:
            return "";
        case 4:
            return "!F";
        case 5:
            return "!S";
        case 9:   // network administratively prohibited
        case 10:  // host administratively prohibited
        case 13:  // communication administratively prohibited (RFC 1812)
            return "!X";
        case 14:
            return "!V";
        case 15:
            return "!C";
        default:
            return "!<" + std::to_string(code) + ">";
    }
}

}  // namespace halvane
