#pragma once
// Which answer to the SSDP search names the router. A television, a printer or a media server
// often answers before the router does, so arrival order alone names the wrong device: the
// answer from the IPv4 default gateway wins; without it, the first answer that says it is an
// Internet gateway device; only then the first answer of all.
#include <optional>
#include <string>
#include <string_view>

#include "halvane/upnp/ssdp_service.hpp"

namespace halvane {

enum class RouterRule {
    defaultGateway,         // the answer came from the default gateway's address
    internetGatewayDevice,  // its ST or USN names urn:schemas-upnp-org:device:InternetGatewayDevice
    firstAnswer,            // nothing better answered
};

// Whether the answer's search target or unique service name names the Internet gateway device
// type (any version).
bool isInternetGatewayDevice(const SSDPService& answer);

class RouterChoice {
  public:
    // `gateway`: the IPv4 default gateway as dotted text, none when there is no default route.
    explicit RouterChoice(std::optional<std::string> gateway = std::nullopt);

    // Takes the answers in arrival order. True once no later answer can change the choice: the
    // gateway answered, or, with no gateway known, an Internet gateway device did.
    bool consider(const SSDPService& answer);
    bool isSettled() const;

    struct Chosen {
        SSDPService answer;
        RouterRule rule;
    };
    // The answer of the first rule that has one; none when nothing answered.
    std::optional<Chosen> chosen() const;
    // One line saying which rule chose the router and why the better ones did not.
    std::string explain(const Chosen& chosen) const;

    const std::optional<std::string>& gateway() const { return gateway_; }

  private:
    std::optional<std::string> gateway_;
    std::optional<SSDPService> fromGateway_;
    std::optional<SSDPService> firstGatewayDevice_;
    std::optional<SSDPService> first_;
};

}  // namespace halvane
