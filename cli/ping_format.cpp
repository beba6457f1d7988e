#include "cli/ping_format.hpp"

namespace halvane::cli {

namespace {

std::uint16_t readBigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::string formatMilliseconds(double ms) {
    if (ms >= 100.0)
        return fmt::format("{:.0f}", ms);
    if (ms >= 10.0)
        return fmt::format("{:.1f}", ms);
    if (ms >= 1.0)
        return fmt::format("{:.2f}", ms);
    return fmt::format("{:.3f}", ms);
}

std::string icmpv4ErrorText(std::uint8_t type, std::uint8_t code) {
    if (type == 3) {
        static const char* const texts[] = {"Destination Net Unreachable",
                                            "Destination Host Unreachable",
                                            "Destination Protocol Unreachable",
                                            "Destination Port Unreachable",
                                            "Frag needed and DF set",
                                            "Source Route Failed",
                                            "Destination Net Unknown",
                                            "Destination Host Unknown",
                                            "Source Host Isolated",
                                            "Destination Net Prohibited",
                                            "Destination Host Prohibited",
                                            "Destination Net Unreachable for Type of Service",
                                            "Destination Host Unreachable for Type of Service",
                                            "Packet filtered",
                                            "Precedence Violation",
                                            "Precedence Cutoff"};
        if (code < std::size(texts))
            return texts[code];
        return fmt::format("Dest Unreachable, Bad Code: {}", code);
    }
    if (type == 11)
        return code == 0 ? "Time to live exceeded" : "Frag reassembly time exceeded";
    if (type == 12)
        return "Parameter problem";
    if (type == 5)
        return "Redirect";
    return fmt::format("Bad ICMP type: {}", type);
}

std::string icmpv6ErrorText(std::uint8_t type, std::uint8_t code) {
    if (type == 1) {
        static const char* const texts[] = {"No route",
                                            "Administratively prohibited",
                                            "Beyond scope of source address",
                                            "Address unreachable",
                                            "Port unreachable",
                                            "Source address failed ingress/egress policy",
                                            "Reject route to destination"};
        if (code < std::size(texts))
            return fmt::format("Destination unreachable: {}", texts[code]);
        return fmt::format("Destination unreachable: Unknown code {}", code);
    }
    if (type == 2)
        return "Packet too big";
    if (type == 3)
        return code == 0 ? "Time exceeded: Hop limit" : "Time exceeded: Defragmentation failure";
    if (type == 4)
        return "Parameter problem";
    return fmt::format("Unknown ICMPv6 type: {}", type);
}

std::optional<PingError> pingErrorOf(std::span<const std::uint8_t> packet, int family,
                                     std::uint16_t identifier) {
    if (family == AF_INET) {
        if (packet.size() < 20)
            return std::nullopt;
        const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        if (header < 20 || packet.size() < header + 8 + 20)
            return std::nullopt;
        const std::uint8_t type = packet[header];
        if (type != 3 && type != 5 && type != 11 && type != 12)
            return std::nullopt;
        const std::size_t quoted = header + 8;
        const std::size_t quotedHeader = static_cast<std::size_t>(packet[quoted] & 0x0F) * 4;
        const std::size_t echo = quoted + quotedHeader;
        if (quotedHeader < 20 || packet[quoted + 9] != 1 || packet.size() < echo + 8 ||
            packet[echo] != 8 || readBigEndian16(packet, echo + 4) != identifier) {
            return std::nullopt;
        }
        return PingError{readBigEndian16(packet, echo + 6),
                         NewSimplePing::srcAddrInIPv4Packet(packet).value_or(""),
                         icmpv4ErrorText(type, packet[header + 1])};
    }
    constexpr std::size_t echo = 8 + 40;
    if (packet.size() < echo + 8 || packet[0] < 1 || packet[0] > 4 || packet[8 + 6] != 58 ||
        packet[echo] != 128 || readBigEndian16(packet, echo + 4) != identifier) {
        return std::nullopt;
    }
    return PingError{readBigEndian16(packet, echo + 6), "", icmpv6ErrorText(packet[0], packet[1])};
}

}  // namespace halvane::cli
