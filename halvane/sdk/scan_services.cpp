#include "halvane/sdk/scan_services.hpp"

#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/device/detail/ssid_service.hpp"
#include "halvane/device/speed_check.hpp"
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/traceroute/detail/traceroute_service.hpp"
#include "halvane/upnp/detail/ssdp_client_service.hpp"

namespace halvane {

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
    auto lan = std::make_unique<LanScanService>();
    lan->vendorDictionary = deployment.vendorDictionary;
    // The phone's own address: the Wi-Fi interface's, which the Wi-Fi step (after this one) is
    // about to record. Read afresh in each scan: the last scan's may be another network's.
    lan->subscriberPhoneAddress = []() -> std::optional<std::string> {
        auto local = LANProperties::localIPAddressWithoutHostname();
        return local ? std::optional<std::string>(local->ipAddress) : std::nullopt;
    };
    s.lan = std::move(lan);
    ConnectionQualityService::Options quality;
    for (const DeploymentHost& h : deployment.qualityFallbackHosts)
        quality.fallbackHosts.push_back({h.name, h.host, h.scheme});
    quality.caBundle = deployment.caBundle;
    s.connectionQuality = std::make_unique<ConnectionQualityService>(quality);
    return s;
}

}  // namespace halvane
