#include "halvane/sdk/scan_services.hpp"

#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/device/detail/ssid_service.hpp"
#include "halvane/device/speed_check.hpp"
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/sdk/detail/step_options.hpp"
#include "halvane/traceroute/detail/traceroute_service.hpp"
#include "halvane/upnp/detail/ssdp_client_service.hpp"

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
    // The phone's own address: the Wi-Fi interface's, which the Wi-Fi step (after this one) is
    // about to record. Read afresh in each scan: the last scan's may be another network's.
    options.subscriberPhoneAddress = []() -> std::optional<std::string> {
        auto local = LANProperties::localIPAddressWithoutHostname();
        return local ? std::optional<std::string>(local->ipAddress) : std::nullopt;
    };
    return options;
}

ScanServices ScanServices::standard(const Deployment& deployment) {
    ScanServices s;
    Ndt7Settings speed;
    speed.locateUrl = deployment.speedTestLocateUrl;
    speed.caBundle = deployment.caBundle;
    s.speedCheck = std::make_unique<SpeedCheck>(speed);
    s.ssdp = std::make_unique<SSDPClientService>(deployment.wifiInterface, deployment.caBundle);
    ServerConnectivityService::Options connectivity;
    connectivity.resourceDir = deployment.resourceDir;
    connectivity.lookupTargets = deployment.lookupTargets;
    connectivity.caBundle = deployment.caBundle;
    s.serverConnectivity = std::make_unique<ServerConnectivityService>(connectivity);
    TracerouteService::Options traceroute;
    traceroute.destinations = deployment.tracerouteDestinations;
    s.traceroute = std::make_unique<TracerouteService>(traceroute);
    s.ssid = std::make_unique<SSIDService>();
    s.lan = std::make_unique<LanScanService>(lanScanOptions(deployment));
    s.connectionQuality = std::make_unique<ConnectionQualityService>(qualityOptions(deployment));
    return s;
}

}  // namespace halvane
