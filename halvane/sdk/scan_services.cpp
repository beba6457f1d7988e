#include "halvane/sdk/scan_services.hpp"

#include "halvane/sdk/unavailable_step.hpp"
#include "halvane/traceroute/traceroute_service.hpp"

namespace halvane {

ScanServices ScanServices::standard(const HalvaneConfiguration& configuration) {
    (void)configuration;
    ScanServices s;
    s.speedCheck = std::make_unique<UnavailableStep<SpeedCheckDelegate>>(
        ServiceType::speedCheck, [](SpeedCheckDelegate& d) { d.speedCheckDidFinish(); });
    s.ssdp = std::make_unique<UnavailableStep<SSDPClientServiceDelegate>>(
        ServiceType::ssdp, [](SSDPClientServiceDelegate& d) { d.ssdpClientServiceDidFinish(); });
    s.serverConnectivity = std::make_unique<UnavailableStep<ServerConnectivityServiceDelegate>>(
        ServiceType::serverConnectivity,
        [](ServerConnectivityServiceDelegate& d) { d.serverConnectivityServiceDidFinish(); });
    s.traceroute = std::make_unique<TracerouteService>();
    s.ssid = std::make_unique<UnavailableStep<SSIDServiceDelegate>>(
        ServiceType::additionalData, [](SSIDServiceDelegate& d) { d.ssidServiceDidFinish(); });
    s.lan = std::make_unique<UnavailableStep<LanScanServiceDelegate>>(
        ServiceType::localDevices,
        [](LanScanServiceDelegate& d) { d.lanScanServiceDidFinish({}); });
    s.connectionQuality = std::make_unique<UnavailableStep<ConnectionQualityServiceDelegate>>(
        ServiceType::connectionQuality,
        [](ConnectionQualityServiceDelegate& d) { d.connectionQualityServiceDidFinish(); });
    return s;
}

}  // namespace halvane
