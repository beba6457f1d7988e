#include "halvane/upnp/detail/router_choice.hpp"

#include <utility>

namespace halvane {

RouterChoice::RouterChoice(std::optional<std::string> gateway) : gateway_(std::move(gateway)) {
    if (gateway_ && gateway_->empty())
        gateway_.reset();
}

bool RouterChoice::consider(const SSDPService& answer) {
    if (isSettled())
        return true;
    if (!gateway_ || answer.host != *gateway_) {
        ++otherAnswers_;
        return false;
    }
    gatewayHeard_ = true;
    if (answer.location)
        gatewayAnswer_ = answer;
    return isSettled();
}

std::string RouterChoice::explain() const {
    if (!gateway_)
        return "Router: none, no IPv4 default route on the scanned interface";
    std::string line = "Router: " + *gateway_ + ", the default gateway";
    if (gatewayAnswer_)
        return line + " (described by its own SSDP answer)";
    std::string others = otherAnswers_ == 0 ? std::string()
                                            : "; " + std::to_string(otherAnswers_) +
                                                  " answers from other devices do not describe it";
    if (gatewayHeard_)
        return line + " (its SSDP answers name no description" + others + ")";
    return line + " (no SSDP answer from it: UPnP off or filtered" + others + ")";
}

}  // namespace halvane
