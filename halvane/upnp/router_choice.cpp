#include "halvane/upnp/detail/router_choice.hpp"

#include <utility>

namespace halvane {
namespace {

// UPnP Device Architecture 1.1, section 1.3.3: a device answers a search with ST the type it
// matched and USN "uuid:<device>::<type>"; either names the device type of the root device.
constexpr std::string_view kGatewayDeviceType =
    "urn:schemas-upnp-org:device:InternetGatewayDevice:";

bool namesGatewayDevice(const std::optional<std::string>& header) {
    return header && header->find(kGatewayDeviceType) != std::string::npos;
}

}  // namespace

bool isInternetGatewayDevice(const SSDPService& answer) {
    const bool searchTarget =
        answer.searchTarget && answer.searchTarget->rfind(kGatewayDeviceType, 0) == 0;
    return searchTarget || namesGatewayDevice(answer.uniqueServiceName);
}

RouterChoice::RouterChoice(std::optional<std::string> gateway) : gateway_(std::move(gateway)) {
    if (gateway_ && gateway_->empty())
        gateway_.reset();
}

bool RouterChoice::consider(const SSDPService& answer) {
    if (isSettled())
        return true;
    if (gateway_ && answer.host == *gateway_)
        fromGateway_ = answer;
    if (!firstGatewayDevice_ && isInternetGatewayDevice(answer))
        firstGatewayDevice_ = answer;
    if (!first_)
        first_ = answer;
    return isSettled();
}

bool RouterChoice::isSettled() const {
    return fromGateway_.has_value() || (!gateway_ && firstGatewayDevice_.has_value());
}

std::optional<RouterChoice::Chosen> RouterChoice::chosen() const {
    if (fromGateway_)
        return Chosen{*fromGateway_, RouterRule::defaultGateway};
    if (firstGatewayDevice_)
        return Chosen{*firstGatewayDevice_, RouterRule::internetGatewayDevice};
    if (first_)
        return Chosen{*first_, RouterRule::firstAnswer};
    return std::nullopt;
}

std::string RouterChoice::explain(const Chosen& chosen) const {
    const std::string gateway =
        gateway_ ? "the default gateway " + *gateway_ + " did not answer" : "no default gateway";
    switch (chosen.rule) {
        case RouterRule::defaultGateway:
            return "Router: " + chosen.answer.host + ", the default gateway";
        case RouterRule::internetGatewayDevice:
            return "Router: " + chosen.answer.host +
                   ", the first Internet gateway device that answered (" + gateway + ")";
        case RouterRule::firstAnswer:
            return "Router: " + chosen.answer.host + ", the first device that answered (" +
                   gateway + ", no Internet gateway device answered)";
    }
    return "Router: " + chosen.answer.host;
}

}  // namespace halvane
