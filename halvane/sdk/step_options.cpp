#include "halvane/sdk/detail/step_options.hpp"

#include "halvane/lansweep/detail/lan_properties.hpp"

namespace halvane {

ConnectionQualityOptions qualityOptions(const Deployment& deployment) {
    ConnectionQualityOptions options;
    for (const DeploymentHost& h : deployment.qualityFallbackHosts)
        options.fallbackHosts.push_back({h.name, h.host, h.scheme});
    options.caBundle = deployment.caBundle;
    return options;
}

LanScanOptions lanScanOptions(const Deployment& deployment) {
    LanScanOptions options;
    options.vendorDictionary = deployment.vendorDictionary;
    options.wifiInterface = deployment.wifiInterface;
    // The phone's own address: the Wi-Fi interface's, which the Wi-Fi step (after this one) is
    // about to record. Read afresh in each scan: the last scan's may be another network's.
    options.subscriberPhoneAddress = [interface = deployment.wifiInterface]() {
        auto local = LANProperties::localIPAddressWithoutHostname(interface);
        return local ? std::optional<std::string>(local->ipAddress) : std::nullopt;
    };
    return options;
}

}  // namespace halvane
