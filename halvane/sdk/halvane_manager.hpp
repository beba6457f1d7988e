#pragma once
// The public entry point: runs the eight measurement steps one after another, reports progress
// and log lines to the application's delegate, and submits the report after the last step.
// All work happens on the library's main queue; the public operations may be called from any
// thread (they run there and return when done).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvane/device/location_manager.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/service_type.hpp"
#include "halvane/sdk/generic_requests.hpp"
#include "halvane/sdk/halvane_configuration.hpp"
#include "halvane/sdk/halvane_delegate.hpp"
#include "halvane/sdk/report_manager.hpp"
#include "halvane/sdk/scan_services.hpp"

namespace halvane {

// The label of a step in progress texts ("Router UPNP", "Speed Test", ...).
std::string_view serviceLabel(ServiceType type);

class HalvaneManager : public SpeedCheckDelegate,
                       public SSDPClientServiceDelegate,
                       public ServerConnectivityServiceDelegate,
                       public GenericeRequestsDelegate,
                       public TracerouteServiceDelegate,
                       public ConnectionQualityServiceDelegate,
                       public LanScanServiceDelegate,
                       public SSIDServiceDelegate,
                       public ReportManagerDelegate {
  public:
    explicit HalvaneManager(const HalvaneConfiguration& configuration);
    // With the given services in place of the library's own (tests, custom steps).
    HalvaneManager(const HalvaneConfiguration& configuration, ScanServices services);
    ~HalvaneManager() override;
    HalvaneManager(const HalvaneManager&) = delete;
    HalvaneManager& operator=(const HalvaneManager&) = delete;

    // Not owned: the application keeps it alive while the manager may call it.
    void setDelegate(HalvaneDelegate* delegate);
    HalvaneDelegate* delegate() const { return delegate_; }

    void start();
    void cancel();

    float progress() const { return progress_; }
    bool isScanStoped() const { return isScanStoped_; }
    ReportManager& reportManager() { return *reportManager_; }

    // Service notifications (main queue).
    void ssdpClientServiceDidFinish() override;
    void speedCheckDidFinish() override;
    void serverConnectivityServiceDidFinish() override;
    void publicIpDidFinish() override;
    void tracerouteServiceDidFinish() override;
    void connectionQualityServiceDidFinish() override;
    void lanScanServiceDidFinish(std::vector<LocalDevice> devices) override;
    void ssidServiceDidFinish() override;
    HalvaneDelegate* halvaneDelegate() override { return delegate_; }

  private:
    void construct(const HalvaneConfiguration& configuration, ScanServices services);
    ServiceFailureHandler failureHandler(ServiceType type);
    void startService(ServiceType type);
    void finishService(ServiceType type);
    void finishAndContinue(ServiceType finished, ServiceType next);
    bool isCurrentStep(ServiceType type) const;
    void endScan();
    void stopClock();
    // A cancelled or failed scan: nothing of it runs, is timed or is submitted after this.
    void stopScan();
    void stopSteps();
    void repairRecordTexts();
    void taskFailed(const std::string& what);

    double startTime_ = 0;  // seconds
    double time_ = 0;       // seconds of the current step
    float progress_ = 0;
    bool isScanStoped_ = false;
    // From start() until the scan is cancelled or its submission is under way (which delivers an
    // outcome of its own): a failing task in this time ends the scan through scanFailed.
    bool scanActive_ = false;
    std::uint64_t failureListener_ = 0;
    // The step whose end the manager waits for; a notification from any other step (a late one
    // from a cancelled scan, or one sent by a service that was only stopped) is not this scan's.
    std::optional<ServiceType> currentStep_;
    ScanServices services_;
    std::unique_ptr<GenericeRequests> genericRequests_;
    std::unique_ptr<LocationManager> locationManager_;
    std::unique_ptr<ReportManager> reportManager_;
    HalvaneDelegate* delegate_ = nullptr;
    std::shared_ptr<Timer> clock_;
};

}  // namespace halvane
