#pragma once
// What `halvane ping` makes of what it receives.
#include <fmt/core.h>
#include <sys/socket.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "halvane/icmp/new_simple_ping.hpp"

namespace halvane::cli {

// iputils' precision: three significant digits below 100 ms, whole milliseconds above.
std::string formatMilliseconds(double ms);

// An ICMP error about one of our echo requests.
struct PingError {
    std::uint16_t sequenceNumber = 0;  // as on the wire
    std::string from;                  // who reported it; empty when the packet does not say
    std::string text;                  // iputils' words: "Destination Net Unreachable"
};

std::string icmpv4ErrorText(std::uint8_t type, std::uint8_t code);

std::string icmpv6ErrorText(std::uint8_t type, std::uint8_t code);

// An error that quotes an echo request with our identifier; none for anything else. IPv4
// packets come with their IPv4 header, IPv6 ones as the ICMPv6 message alone.
std::optional<PingError> pingErrorOf(std::span<const std::uint8_t> packet, int family,
                                     std::uint16_t identifier);

}  // namespace halvane::cli
