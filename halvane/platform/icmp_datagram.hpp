#pragma once
// What an ICMP socket hands its reader, and the pure functions that give ping-socket input the
// shape a raw socket would have delivered (so the engines see one format, whichever socket).
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halvane/platform/socket_address.hpp"

namespace halvane {

struct IcmpDatagram {
    // IPv4: the datagram with its IPv4 header in front; IPv6: the ICMPv6 message alone.
    std::vector<std::uint8_t> bytes;
    // Who sent it; for an ICMP error, the router or host that reported it.
    SocketAddress source;
    // When the kernel received it (SO_TIMESTAMPNS, the realtime clock).
    std::optional<std::chrono::system_clock::time_point> receivedAt;
    // The received TTL / hop limit, when the socket reports it.
    std::optional<int> ttl;
    // Built from a ping socket's error queue rather than read as it came off the wire.
    bool fromErrorQueue = false;
};

// A 20-byte IPv4 header (no options, protocol ICMP) in front of `icmp`, as a raw socket
// delivers it. The total length saturates at 65535.
std::vector<std::uint8_t> prependIPv4Header(std::span<const std::uint8_t> icmp,
                                            const in_addr& source, const in_addr& destination,
                                            std::uint8_t ttl);

// An ICMP error that a ping socket reported through its error queue (IP_RECVERR /
// IPV6_RECVERR): the kernel keeps the original echo and tells who complained and why.
struct IcmpErrorReport {
    int family = AF_INET;
    std::uint8_t type = 0;  // e.g. 11 time exceeded, 3 unreachable (ICMPv6: 3, 1)
    std::uint8_t code = 0;
    std::uint32_t info = 0;     // next-hop MTU, parameter pointer (sock_extended_err::ee_info)
    SocketAddress offender;     // the reporting router or host
    SocketAddress destination;  // where the original echo was going
    SocketAddress local;        // this host's address on that path (may be empty)
    std::optional<int> ttl;     // TTL / hop limit the error arrived with
    std::span<const std::uint8_t> quoted;  // the original ICMP message, as far as it was quoted
};

// The datagram a raw socket would have delivered for that error: for IPv4 an IPv4 header
// (offender to local), the ICMP error header, then the quoted IPv4 header (local to the
// destination) and the quoted message; for IPv6 the ICMPv6 error header, the quoted IPv6
// header and message. Checksums are valid; the quoted TTL / hop limit, which the error queue
// does not carry, is 1 for "time exceeded" (what the router saw) and 64 otherwise.
std::vector<std::uint8_t> icmpErrorDatagram(const IcmpErrorReport& report);

}  // namespace halvane
