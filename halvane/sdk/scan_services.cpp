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

ScanServices ScanServices::standard(const HalvaneConfiguration& configuration) {
    ScanServices s;
    s.speedCheck = std::make_unique<SpeedCheck>();
    s.ssdp = std::make_unique<SSDPClientService>();
    s.serverConnectivity = std::make_unique<ServerConnectivityService>();
    s.traceroute = std::make_unique<TracerouteService>();
    s.ssid = std::make_unique<SSIDService>();
    auto lan = std::make_unique<LanScanService>();
    // The phone's own address as the Wi-Fi step last recorded it (main queue). That step runs
    // after this one, so in a process's first scan nothing is recorded yet: then the Wi-Fi
    // interface's address, which that step is about to record, or the phone's own entry would
    // never be marked.
    lan->subscriberPhoneAddress = []() -> std::optional<std::string> {
        const auto& info = SSIDInfo::current();
        if (info && info->ipAddress)
            return info->ipAddress;
        auto local = LANProperties::localIPAddressWithoutHostname();
        return local ? std::optional<std::string>(local->ipAddress) : std::nullopt;
    };
    s.lan = std::move(lan);
    auto quality = std::make_unique<ConnectionQualityService>();
    quality->apiKey = configuration.apiKey();
    quality->env = configuration.environment();
    s.connectionQuality = std::move(quality);
    return s;
}

}  // namespace halvane
