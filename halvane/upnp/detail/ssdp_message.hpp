#pragma once
// The SSDP texts we exchange (UPnP Device Architecture 1.1, section 1.3): the M-SEARCH request we
// multicast and the header values of the unicast answers. Pure functions of text, so they are
// tested and fuzzed apart from the socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr std::string_view kSSDPMulticastAddress = "239.255.255.250";

// The request, byte for byte: M-SEARCH line, MAN, HOST, ST, MX, then an empty line, each ended by
// CR LF. MX is the duration truncated to whole seconds (negative or not a number counts as 0).
std::string ssdpSearchRequest(double duration, std::string_view searchTarget, std::int32_t port);

// The value of header `name` in an answer, or nothing when the answer has no such header.
// Header names are case-insensitive (RFC 7230 section 3.2) and only count at the start of a line,
// so "ST" is not found inside "HOST: ..."; the value runs to the end of its line and loses the
// optional white space around it. The first line carrying the header wins.
std::optional<std::string> ssdpHeaderValue(std::string_view response, std::string_view name);

}  // namespace halvane
