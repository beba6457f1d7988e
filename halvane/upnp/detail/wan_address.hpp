#pragma once
// The router's WAN address over UPnP: GetExternalIPAddress of the WANIPConnection or
// WANPPPConnection service (UPnP IGD, WANIPConnection:1 section 2.4.18). Pure text in and out,
// so it is tested and fuzzed apart from the HTTP client.
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct WanConnectionService {
    std::string serviceType;  // e.g. "urn:schemas-upnp-org:service:WANIPConnection:1"
    std::string controlUrl;   // as the description gives it, maybe relative
    bool operator==(const WanConnectionService&) const = default;
};

struct WanDescription {
    std::optional<std::string> urlBase;  // UDA 1.0's URLBase, when the description has one
    std::optional<WanConnectionService> service;
    bool operator==(const WanDescription&) const = default;
};

// The first WANIPConnection service of the description (any version, anywhere in its device
// tree), else the first WANPPPConnection one; none when the description offers neither or is
// not XML. Element names match without their namespace prefix.
WanDescription findWanConnectionService(std::string_view description);

// The SOAP request's body and its SOAPACTION header value for the service type.
std::string externalIPAddressRequest(std::string_view serviceType);
std::string externalIPAddressAction(std::string_view serviceType);

// NewExternalIPAddress of a GetExternalIPAddressResponse: an IPv4 address in dotted decimal.
// None for a fault, an empty value (the WAN is down), or text that is not an address.
std::optional<std::string> decodeExternalIPAddress(std::string_view response);

}  // namespace halvane
