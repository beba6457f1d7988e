#include "halvane/sdk/scan_services.hpp"

#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/device/detail/ssid_service.hpp"
#include "halvane/device/speed_check.hpp"
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/sdk/detail/step_options.hpp"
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
    s.ssid = std::make_unique<SSIDService>(
        SSIDService::Options{.wifiInterface = deployment.wifiInterface});
    s.lan = std::make_unique<LanScanService>(lanScanOptions(deployment));
    s.connectionQuality = std::make_unique<ConnectionQualityService>(qualityOptions(deployment));
    return s;
}

}  // namespace halvane
