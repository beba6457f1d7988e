#pragma once
#include <optional>
#include <string>

namespace halvane {

// What router discovery found. The address is the default gateway's (empty without a default
// route); the description's fields are empty when the gateway gave no description that could be
// read, the WAN address when it did not answer GetExternalIPAddress.
struct RouterFound {
    std::optional<std::string> address;
    std::optional<std::string> macAddress;  // from the neighbour table
    std::optional<std::string> wanAddress;  // the gateway's UPnP GetExternalIPAddress
    std::optional<std::string> model;
    std::optional<std::string> manufacturer;
    std::optional<std::string> modelDescription;
    std::optional<std::string> friendlyName;
    std::optional<std::string> deviceType;

    bool operator==(const RouterFound&) const = default;
};

class SSDPClientServiceDelegate {
  public:
    virtual ~SSDPClientServiceDelegate() = default;
    // Router discovery (SSDP search and UPnP description) is over.
    virtual void ssdpClientServiceDidFinish(RouterFound router) = 0;
};

}  // namespace halvane
