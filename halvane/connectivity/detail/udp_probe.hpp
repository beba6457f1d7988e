#pragma once
// What a UDP port check sends: the service's own smallest request where the port names one, so
// that a listening service answers, and an empty datagram anywhere else. A UDP port counts as
// open only when something answers; no answer is parsed beyond "a datagram came back".
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvane {

// A standard DNS query (one question, class IN) for `name` ("" or "." is the root), the
// recursion-desired flag as given. Empty when a label is empty or longer than 63 bytes, or the
// name is longer than 255 bytes when encoded.
std::vector<std::uint8_t> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type,
                                   bool recursionDesired);

// An NTP client request (RFC 5905): 48 bytes, version 4, mode 3 (client), every field zero.
std::vector<std::uint8_t> ntpClientRequest();

// A NAT-PMP external-address request (RFC 6886, section 3.2): version 0, opcode 0.
std::vector<std::uint8_t> natPmpExternalAddressRequest();

// A unicast SSDP search (UPnP Device Architecture 1.1, section 1.3.2) for every device and
// service, sent to `host` port 1900.
std::vector<std::uint8_t> ssdpUnicastSearch(std::string_view host);

// The request for UDP `port` on `host`: a DNS query for the root's name servers on 53, an NTP
// client request on 123, an SSDP search on 1900, a NAT-PMP external-address request on 5351, a
// legacy unicast mDNS query for the DNS-SD service list on 5353 (RFC 6762, section 6.7); an empty
// datagram on any other port.
std::vector<std::uint8_t> udpProbe(std::uint16_t port, std::string_view host, std::uint16_t id);

}  // namespace halvane
