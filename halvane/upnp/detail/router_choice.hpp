#pragma once
// Which device is the router: the IPv4 default gateway of the scanned interface, always. SSDP
// only describes it. A television, a speaker or a media server answers a search in most homes,
// often first, and many routers ship with UPnP off: an answer from any other address never
// names or describes the router, whatever device type it claims.
#include <cstddef>
#include <optional>
#include <string>

#include "halvane/upnp/ssdp_service.hpp"

namespace halvane {

class RouterChoice {
  public:
    // `gateway`: the IPv4 default gateway as dotted text, none when there is no default route.
    explicit RouterChoice(std::optional<std::string> gateway = std::nullopt);

    // Takes the answers in arrival order. True once the gateway has answered with a LOCATION:
    // no later answer changes anything.
    bool consider(const SSDPService& answer);
    bool isSettled() const { return gatewayAnswer_.has_value(); }

    const std::optional<std::string>& gateway() const { return gateway_; }
    // The gateway's first answer that names a LOCATION.
    const std::optional<SSDPService>& gatewayAnswer() const { return gatewayAnswer_; }
    // One line saying which rule chose the router.
    std::string explain() const;

  private:
    std::optional<std::string> gateway_;
    std::optional<SSDPService> gatewayAnswer_;
    bool gatewayHeard_ = false;     // an answer from the gateway, with or without LOCATION
    std::size_t otherAnswers_ = 0;  // answers from other addresses, passed over
};

}  // namespace halvane
