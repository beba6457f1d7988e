#pragma once
// The measurement steps a manager owns, each behind its own delegate interface. `standard` builds
// the library's real services; tests hand the manager their own.
#include <memory>

#include "halvane/connectivity/server_connectivity_service_delegate.hpp"
#include "halvane/device/location_provider.hpp"
#include "halvane/device/speed_check_delegate.hpp"
#include "halvane/device/ssid_service_delegate.hpp"
#include "halvane/lanscan/lan_scan_service_delegate.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/quality/connection_quality_service_delegate.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_configuration.hpp"
#include "halvane/traceroute/traceroute_service_delegate.hpp"
#include "halvane/upnp/ssdp_client_service_delegate.hpp"

namespace halvane {

struct ScanServices {
    std::unique_ptr<Service<SpeedCheckDelegate>> speedCheck;
    std::unique_ptr<Service<SSDPClientServiceDelegate>> ssdp;
    std::unique_ptr<Service<ServerConnectivityServiceDelegate>> serverConnectivity;
    std::unique_ptr<Service<TracerouteServiceDelegate>> traceroute;
    std::unique_ptr<Service<SSIDServiceDelegate>> ssid;
    std::unique_ptr<Service<LanScanServiceDelegate>> lan;
    std::unique_ptr<Service<ConnectionQualityServiceDelegate>> connectionQuality;
    // The application's location services; none leaves the report without a position.
    std::shared_ptr<LocationProvider> locationProvider;

    // Built with the deployment's values (hosts, resources, interface, CA bundle).
    static ScanServices standard(const Deployment& deployment);
};

}  // namespace halvane
