#pragma once
// ICMP destination unreachable (RFC 792, type 3) as an answer to a traceroute probe: a router or
// the destination saying that the probe cannot go on, so neither can the trace. Pure functions
// on the received IPv4 datagram (IPv4 header in front, as IcmpSocket hands it over).
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvane {

// The unreachable code when `datagram` is a destination-unreachable message that quotes an ICMP
// echo request sent to `destination`; none for anything else. A raw socket sees every ICMP
// error of the host, so an error about someone else's packet must not end our trace.
std::optional<std::uint8_t> unreachableCodeForProbe(std::span<const std::uint8_t> datagram,
                                                    const in_addr& destination);

// What traceroute(8) prints after the time of such an answer: "!N" network, "!H" host, "!P"
// protocol, "!X" administratively prohibited, "!F" fragmentation needed, "!S" source route
// failed, "!V" host precedence violation, "!C" precedence cut-off, "!<code>" otherwise; nothing
// for "port unreachable", which only the destination itself sends.
std::string unreachableMarker(std::uint8_t code);

}  // namespace halvane
