#pragma once
#include <optional>
#include <string>

namespace halvane {

// What router discovery found. Empty when no router answered; the description's fields are
// empty when its description could not be read.
struct RouterFound {
    std::optional<std::string> address;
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
