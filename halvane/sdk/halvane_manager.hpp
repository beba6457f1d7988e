#pragma once
// The public entry point: runs the eight measurement steps one after another, reports progress
// and log lines to the application's delegate, and submits the report after the last step.
// Each start() begins a record of its own: the steps get their inputs from the manager when they
// start and hand their results back when they end; nothing of one scan reaches the next.
// Each start() also takes one snapshot of the current deployment: a deployment made current
// while the scan runs reaches the next scan, never this one.
// All work happens on the library's main queue, as tasks of this manager: a task of its that
// throws ends its own scan, no other manager's. The public operations may be called from any
// thread (they run there and return when done); progress() and isScanStoped() only read.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/device/location_manager.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/service_type.hpp"
#include "halvane/sdk/generic_requests.hpp"
#include "halvane/sdk/halvane_configuration.hpp"
#include "halvane/sdk/halvane_delegate.hpp"
#include "halvane/sdk/report_manager.hpp"
#include "halvane/sdk/scan_services.hpp"

namespace halvane {

// One step of a scan, in the order they run.
struct ScanStep {
    ServiceType type;
    std::string_view label;  // in progress texts
    bool stoppedByCancel;
    std::string_view whyNotStopped;  // where cancel() leaves it running
};

inline constexpr std::array<ScanStep, 8> scanSteps = {{
    {ServiceType::ssdp, "Router UPNP", true, ""},
    {ServiceType::speedCheck, "Speed Test", true, ""},
    {ServiceType::serverConnectivity, "Connectivity Test", true, ""},
    {ServiceType::publicIp, "Public IP Fetch", true, ""},
    {ServiceType::traceroute, "Traceroute", true, ""},
    {ServiceType::connectionQuality, "Connection Quality", true, ""},
    {ServiceType::localDevices, "Lan Discovery", true, ""},
    {ServiceType::additionalData, "Additional Data", false,
     "it only reads the Wi-Fi details and ends a second later; the cancelled scan ignores that "
     "end"},
}};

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

    float progress() const { return progress_.load(); }
    bool isScanStoped() const { return isScanStoped_.load(); }
    ReportManager& reportManager() { return *reportManager_; }
    // The record of the scan under way, or of the last one. Main queue only.
    const Report& record() const { return record_; }

    // Service notifications (main queue).
    void ssdpClientServiceDidFinish(RouterFound router) override;
    void speedCheckDidFinish(SpeedResult result) override;
    void serverConnectivityServiceDidFinish(ConnectivityResult result) override;
    void publicIpDidFinish(std::optional<std::string> address) override;
    void tracerouteServiceDidFinish(std::vector<Trace> traces) override;
    void connectionQualityServiceDidFinish(std::vector<QualityResult> results) override;
    void lanScanServiceDidFinish(std::vector<LocalDevice> devices) override;
    void ssidServiceDidFinish(std::vector<SSID> ssids) override;
    HalvaneDelegate* halvaneDelegate() override { return delegate_; }

  private:
    void construct(const HalvaneConfiguration& configuration, ScanServices services);
    void installServices(ScanServices services);
    // This scan's deployment: the library's own steps are rebuilt from it when it differs from
    // the one they were built with.
    void takeSnapshot();
    ServiceFailureHandler failureHandler(ServiceType type);
    void startService(ServiceType type);
    void startStep(ServiceType type, const StepInputs& inputs);
    void stopStep(ServiceType type);
    StepInputs stepInputs() const;
    void finishService(ServiceType type);
    // Ends `finished` (the current step) and starts the one after it in scanSteps; after the last
    // one, ends the scan.
    void finishAndContinue(ServiceType finished);
    // A step's end: write(record) takes its results, then the scan goes on.
    template <class Write>
    void stepEnded(ServiceType type, Write write);
    bool isCurrentStep(ServiceType type) const;
    void endScan();
    // A cancelled or failed scan: nothing of it runs, is timed or is submitted after this.
    void stopScan();
    void stopSteps(bool all);
    void repairRecordTexts();
    void taskFailed(const std::string& what);

    double startTime_ = 0;  // seconds
    // Written on the main queue, read from any thread.
    std::atomic<float> progress_{0.0f};
    std::atomic<bool> isScanStoped_{false};
    // From start() until the scan is cancelled or its submission is under way (which delivers an
    // outcome of its own): a failing task in this time ends the scan through scanFailed.
    bool scanActive_ = false;
    // The tag of this manager's tasks; set first and dropped last, on the main queue.
    std::unique_ptr<MainQueue::Owner> owner_;
    // The step whose end the manager waits for; a notification from any other step (a late one
    // from a cancelled scan, or one sent by a service that was only stopped) is not this scan's.
    std::optional<ServiceType> currentStep_;
    ServiceTable started_;  // this scan's steps that have been started
    Report record_;
    Deployment deployment_;  // this scan's snapshot, taken at start()
    // Whether services_ are the library's own, built from builtWith_, or the caller's.
    bool standardServices_ = false;
    Deployment builtWith_;
    Environment environment_;
    std::string apiKey_;
    ScanServices services_;
    std::unique_ptr<GenericeRequests> genericRequests_;
    std::unique_ptr<LocationManager> locationManager_;
    std::unique_ptr<ReportManager> reportManager_;
    HalvaneDelegate* delegate_ = nullptr;
};

}  // namespace halvane
