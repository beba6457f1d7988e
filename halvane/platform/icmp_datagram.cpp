#include "halvane/platform/icmp_datagram.hpp"

#include <algorithm>
#include <cstring>

#include "halvane/platform/detail/internet_checksum.hpp"

namespace halvane {
namespace {

constexpr std::uint8_t kIPProtocolICMP = 1;
constexpr std::uint8_t kIPProtocolICMPv6 = 58;
constexpr std::size_t kIPv4HeaderLength = 20;
constexpr std::size_t kIPv6HeaderLength = 40;

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    put16(out, at, value >> 16);
    put16(out, at + 2, value & 0xFFFF);
}

void appendIPv4Header(std::vector<std::uint8_t>& out, std::size_t payloadLength,
                      const in_addr& source, const in_addr& destination, std::uint8_t ttl) {
    std::size_t at = out.size();
    out.resize(at + kIPv4HeaderLength, 0);
    out[at] = 0x45;  // version 4, five 32-bit words
    put16(out, at + 2,
          static_cast<std::uint32_t>(
              std::min<std::size_t>(kIPv4HeaderLength + payloadLength, 0xFFFF)));
    out[at + 8] = ttl;
    out[at + 9] = kIPProtocolICMP;
    std::memcpy(out.data() + at + 12, &source, 4);
    std::memcpy(out.data() + at + 16, &destination, 4);
    std::span<std::uint8_t> header(out.data() + at, kIPv4HeaderLength);
    storeChecksum(header, 10, internetChecksum(header));
}

void appendIPv6Header(std::vector<std::uint8_t>& out, std::size_t payloadLength,
                      const in6_addr& source, const in6_addr& destination, std::uint8_t hops) {
    std::size_t at = out.size();
    out.resize(at + kIPv6HeaderLength, 0);
    out[at] = 0x60;  // version 6
    put16(out, at + 4, static_cast<std::uint32_t>(std::min<std::size_t>(payloadLength, 0xFFFF)));
    out[at + 6] = kIPProtocolICMPv6;
    out[at + 7] = hops;
    std::memcpy(out.data() + at + 8, &source, 16);
    std::memcpy(out.data() + at + 24, &destination, 16);
}

// The 4 bytes after type, code and checksum that carry ee_info for the types that have it.
void putErrorInfo(std::vector<std::uint8_t>& out, const IcmpErrorReport& report) {
    if (report.family == AF_INET) {
        if (report.type == 3 && report.code == 4)
            put16(out, 6, report.info);  // fragmentation needed: next-hop MTU
        else if (report.type == 12)
            out[4] = static_cast<std::uint8_t>(report.info);  // parameter problem: pointer
    } else if (report.type == 2 || report.type == 4) {
        put32(out, 4, report.info);  // packet too big: MTU; parameter problem: pointer
    }
}

in_addr ipv4Of(const SocketAddress& address) {
    const in_addr* v4 = address.ipv4Address();
    return v4 != nullptr ? *v4 : in_addr{};
}

in6_addr ipv6Of(const SocketAddress& address) {
    const in6_addr* v6 = address.ipv6Address();
    return v6 != nullptr ? *v6 : in6_addr{};
}

std::uint16_t icmpv6Checksum(std::span<const std::uint8_t> message, const in6_addr& source,
                             const in6_addr& destination) {
    // RFC 4443 section 2.3: the sum covers an IPv6 pseudo-header (RFC 8200 section 8.1).
    std::vector<std::uint8_t> pseudo(40, 0);
    std::memcpy(pseudo.data(), &source, 16);
    std::memcpy(pseudo.data() + 16, &destination, 16);
    put32(pseudo, 32, static_cast<std::uint32_t>(message.size()));
    pseudo[39] = kIPProtocolICMPv6;
    pseudo.insert(pseudo.end(), message.begin(), message.end());
    return internetChecksum(pseudo);
}

}  // namespace

std::vector<std::uint8_t> prependIPv4Header(std::span<const std::uint8_t> icmp,
                                            const in_addr& source, const in_addr& destination,
                                            std::uint8_t ttl) {
    std::vector<std::uint8_t> out;
    out.reserve(kIPv4HeaderLength + icmp.size());
    appendIPv4Header(out, icmp.size(), source, destination, ttl);
    out.insert(out.end(), icmp.begin(), icmp.end());
    return out;
}

std::vector<std::uint8_t> icmpErrorDatagram(const IcmpErrorReport& report) {
    const std::uint8_t quotedHops =
        (report.family == AF_INET ? report.type == 11 : report.type == 3) ? 1 : 64;
    std::vector<std::uint8_t> message(8, 0);
    message[0] = report.type;
    message[1] = report.code;
    putErrorInfo(message, report);
    if (report.family == AF_INET) {
        appendIPv4Header(message, report.quoted.size(), ipv4Of(report.local),
                         ipv4Of(report.destination), quotedHops);
        message.insert(message.end(), report.quoted.begin(), report.quoted.end());
        storeChecksum(message, 2, internetChecksum(message));
        std::uint8_t ttl = static_cast<std::uint8_t>(std::clamp(report.ttl.value_or(64), 0, 255));
        return prependIPv4Header(message, ipv4Of(report.offender), ipv4Of(report.local), ttl);
    }
    appendIPv6Header(message, report.quoted.size(), ipv6Of(report.local),
                     ipv6Of(report.destination), quotedHops);
    message.insert(message.end(), report.quoted.begin(), report.quoted.end());
    storeChecksum(message, 2,
                  icmpv6Checksum(message, ipv6Of(report.offender), ipv6Of(report.local)));
    return message;
}

}  // namespace halvane
