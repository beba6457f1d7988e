#include "halvane/sdk/halvane_manager.hpp"

#include <fmt/core.h>
#include <chrono>
#include <ctime>

#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/environment.hpp"

namespace halvane {
namespace {

// A summary that was not measured leaves both record keys absent.
void putLatency(const std::optional<LatencySummary>& summary, std::optional<double>& median,
                std::optional<double>& p90) {
    if (!summary)
        return;
    median = summary->medianMs;
    p90 = summary->p90Ms;
}

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string utcTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

ServiceTable noneStarted() {
    ServiceTable table;
    for (const ScanStep& step : scanSteps)
        table[step.type] = false;
    return table;
}

}  // namespace

std::string_view serviceLabel(ServiceType type) {
    for (const ScanStep& step : scanSteps) {
        if (step.type == type)
            return step.label;
    }
    return "";
}

HalvaneManager::HalvaneManager(const HalvaneConfiguration& configuration)
    : owner_(std::make_unique<MainQueue::Owner>(
          [this](const std::string& what) { taskFailed(what); })) {
    MainQueue::sync(*owner_, [&] {
        deployment_ = Deployment::current();
        builtWith_ = deployment_;
        standardServices_ = true;
        construct(configuration, ScanServices::standard(builtWith_));
    });
}

HalvaneManager::HalvaneManager(const HalvaneConfiguration& configuration, ScanServices services)
    : owner_(std::make_unique<MainQueue::Owner>(
          [this](const std::string& what) { taskFailed(what); })) {
    MainQueue::sync(*owner_, [&] {
        deployment_ = Deployment::current();
        construct(configuration, std::move(services));
    });
}

void HalvaneManager::construct(const HalvaneConfiguration& configuration, ScanServices services) {
    genericRequests_ = std::make_unique<GenericeRequests>();
    // Asks for location permission at once; it gets no delegate and works on its own.
    locationManager_ = std::make_unique<LocationManager>(std::move(services.locationProvider));
    reportManager_ = std::make_unique<ReportManager>();
    reportManager_->configure(configuration);
    apiKey_ = configuration.apiKey();
    environment_ = configuration.environment();
    started_ = noneStarted();
    reportManager_->delegate = this;
    genericRequests_->delegate = this;
    installServices(std::move(services));
}

void HalvaneManager::installServices(ScanServices services) {
    services_ = std::move(services);
    services_.speedCheck->setDelegate(this);
    services_.ssdp->setDelegate(this);
    services_.serverConnectivity->setDelegate(this);
    services_.traceroute->setDelegate(this);
    services_.connectionQuality->setDelegate(this);
    services_.lan->setDelegate(this);
    services_.ssid->setDelegate(this);
    services_.speedCheck->setFailureHandler(failureHandler(ServiceType::speedCheck));
    services_.ssdp->setFailureHandler(failureHandler(ServiceType::ssdp));
    services_.serverConnectivity->setFailureHandler(
        failureHandler(ServiceType::serverConnectivity));
    services_.traceroute->setFailureHandler(failureHandler(ServiceType::traceroute));
    services_.connectionQuality->setFailureHandler(failureHandler(ServiceType::connectionQuality));
    services_.lan->setFailureHandler(failureHandler(ServiceType::localDevices));
    services_.ssid->setFailureHandler(failureHandler(ServiceType::additionalData));
}

void HalvaneManager::takeSnapshot() {
    deployment_ = Deployment::current();
    reportManager_->backend = deployment_.backend;
    if (!standardServices_ || deployment_ == builtWith_)
        return;
    // The last scan's steps may still be running (one that cancel() leaves): they end first.
    stopSteps(/*all=*/true);
    builtWith_ = deployment_;
    installServices(ScanServices::standard(builtWith_));
}

ServiceFailureHandler HalvaneManager::failureHandler(ServiceType type) {
    return [this, type](const Error& error, const std::string& text) {
        // Only the running step's: a stopped one's late failure belongs to no scan.
        if (!isCurrentStep(type) || delegate_ == nullptr)
            return;
        delegate_->scanServiceFailed(std::string(rawValue(type)),
                                     HalvaneError{error.domain, error.code, text});
    };
}

HalvaneManager::~HalvaneManager() {
    // Tear down on the main queue, where callbacks run: none can reach a half-destroyed manager.
    MainQueue::sync(*owner_, [&] {
        isScanStoped_ = true;
        scanActive_ = false;
        currentStep_.reset();
        reportManager_->invalidateTimer();
        stopSteps(/*all=*/true);
        services_ = ScanServices{};
        genericRequests_.reset();
        locationManager_.reset();
        reportManager_.reset();
        // Its tasks still queued fail to nobody from here.
        owner_.reset();
    });
}

void HalvaneManager::setDelegate(HalvaneDelegate* delegate) {
    MainQueue::sync(*owner_, [&] { delegate_ = delegate; });
}

void HalvaneManager::start() {
    MainQueue::sync(*owner_, [&] {
        takeSnapshot();
        isScanStoped_ = false;
        scanActive_ = true;
        started_ = noneStarted();
        reportManager_->resetCheckList();
        record_ = reportManager_->newRecord(deployment_.isp);
        startService(scanSteps.front().type);
        ReportManager* reports = reportManager_.get();
        reportManager_->setTimer(Timer::scheduled(std::chrono::seconds(1), true,
                                                  [reports] { reports->countDuration(); }));
        if (delegate_)
            delegate_->scanStarted();
    });
}

void HalvaneManager::cancel() {
    MainQueue::sync(*owner_, [&] {
        stopScan();
        if (delegate_) {
            delegate_->scanProgress(0);
            delegate_->scanCanceled();
        }
    });
}

void HalvaneManager::stopScan() {
    // First: a service that reports its end from inside stop() must not start the next step.
    isScanStoped_ = true;
    scanActive_ = false;
    currentStep_.reset();
    stopSteps(/*all=*/false);
    started_ = noneStarted();
    reportManager_->resetCheckList();
    // A stopped scan is not timed any further.
    reportManager_->invalidateTimer();
    progress_ = 0;
}

void HalvaneManager::stopSteps(bool all) {
    for (const ScanStep& step : scanSteps) {
        if (all || step.stoppedByCancel)
            stopStep(step.type);
    }
}

void HalvaneManager::stopStep(ServiceType type) {
    switch (type) {
        case ServiceType::ssdp:
            services_.ssdp->stop();
            break;
        case ServiceType::speedCheck:
            services_.speedCheck->stop();
            break;
        case ServiceType::serverConnectivity:
            services_.serverConnectivity->stop();
            break;
        case ServiceType::publicIp:
            genericRequests_->cancel();
            break;
        case ServiceType::traceroute:
            services_.traceroute->stop();
            break;
        case ServiceType::connectionQuality:
            services_.connectionQuality->stop();
            break;
        case ServiceType::localDevices:
            services_.lan->stop();
            break;
        case ServiceType::additionalData:
            services_.ssid->stop();
            break;
    }
}

void HalvaneManager::taskFailed(const std::string& what) {
    // Whatever threw may have left a step without an end: the scan cannot go on, and the
    // application must hear that it is over.
    if (!scanActive_)
        return;
    stopScan();
    if (delegate_) {
        delegate_->scanFailed(
            {std::string(HalvaneError::kInternalDomain), HalvaneError::kTaskFailed,
             "The scan failed inside the library: " + what},
            "");
    }
}

void HalvaneManager::repairRecordTexts() {
    // Names from resolvers, hosts files, devices and the vendor dictionary are bytes; the record
    // is JSON text. Repaired as each step hands its results over, before anyone reads them.
    repairTexts(record_);
}

void HalvaneManager::startService(ServiceType type) {
    if (isScanStoped_ || started_[type])
        return;
    startTime_ = secondsNow();
    currentStep_ = type;
    if (delegate_)
        delegate_->nextScanStarted("Working on " + std::string(serviceLabel(type)) + " ...");
    // The application may cancel from the announcement itself: then the step never starts.
    if (isScanStoped_)
        return;
    started_[type] = true;
    startStep(type, stepInputs());
}

StepInputs HalvaneManager::stepInputs() const {
    StepInputs inputs;
    inputs.routerAddress = record_.routerIPAddress;
    inputs.apiBaseUrl = apiBaseUrl(environment_, deployment_.backend);
    inputs.apiKey = apiKey_;
    return inputs;
}

void HalvaneManager::startStep(ServiceType type, const StepInputs& inputs) {
    switch (type) {
        case ServiceType::ssdp:
            services_.ssdp->start(inputs);
            break;
        case ServiceType::speedCheck:
            services_.speedCheck->start(inputs);
            break;
        case ServiceType::serverConnectivity:
            services_.serverConnectivity->start(inputs);
            break;
        case ServiceType::publicIp:
            genericRequests_->requestPublicIp(deployment_.publicIpUrl);
            break;
        case ServiceType::traceroute:
            services_.traceroute->start(inputs);
            break;
        case ServiceType::connectionQuality:
            services_.connectionQuality->start(inputs);
            break;
        case ServiceType::localDevices:
            services_.lan->start(inputs);
            break;
        case ServiceType::additionalData:
            services_.ssid->start(inputs);
            break;
    }
}

void HalvaneManager::finishService(ServiceType type) {
    repairRecordTexts();
    reportManager_->markFinished(type);
    const ServiceTable& finishedSteps = reportManager_->checkList();
    std::size_t finished = 0;
    for (const ScanStep& step : scanSteps)
        finished += finishedSteps.at(step.type) ? 1 : 0;
    const float progress =
        static_cast<float>(finished) / static_cast<float>(scanSteps.size()) * 100.0f;
    progress_ = progress;
    // Read off the clock when the step ends: a timer refreshing it every few milliseconds
    // woke the process thousands of times a scan for a value read once.
    const double stepSeconds = secondsNow() - startTime_;
    if (delegate_) {
        delegate_->serviceTriggered(
            fmt::format("{}\nTest Done\nduration: {:.2f}s; progress: {:.2f}", serviceLabel(type),
                        stepSeconds, progress));
        delegate_->scanProgress(progress);
    }
}

void HalvaneManager::finishAndContinue(ServiceType finished) {
    // A step that ends after cancel() belongs to the cancelled scan: it neither counts nor
    // reports progress past the cancellation.
    if (!isCurrentStep(finished))
        return;
    for (std::size_t i = 0; i + 1 < scanSteps.size(); ++i) {
        if (scanSteps[i].type == finished) {
            finishService(finished);
            startService(scanSteps[i + 1].type);
            return;
        }
    }
    currentStep_.reset();  // the last step: the scan is over
    endScan();
}

bool HalvaneManager::isCurrentStep(ServiceType type) const {
    return !isScanStoped_ && currentStep_ == type;
}

template <class Write>
void HalvaneManager::stepEnded(ServiceType type, Write write) {
    // A late end from a cancelled or earlier scan writes nothing into this scan's record.
    if (!isCurrentStep(type))
        return;
    // However the end got here (a socket's handler, a pool thread's post), the rest of the scan
    // runs as this manager's task: what throws in it ends this scan only.
    MainQueue::sync(*owner_, [&] {
        write(record_);
        finishAndContinue(type);
    });
}

void HalvaneManager::ssdpClientServiceDidFinish(RouterFound router) {
    stepEnded(ServiceType::ssdp, [&](Report& r) {
        r.routerIPAddress = router.address;
        r.hostname = router.address;
        r.model = std::move(router.model);
        r.manufacturer = std::move(router.manufacturer);
        r.modelDescription = std::move(router.modelDescription);
        r.friendlyName = std::move(router.friendlyName);
        r.deviceType = std::move(router.deviceType);
        r.routerMacAddress = std::move(router.macAddress);
        r.routerWanIPAddress = std::move(router.wanAddress);
    });
}

void HalvaneManager::speedCheckDidFinish(SpeedResult result) {
    stepEnded(ServiceType::speedCheck, [&](Report& r) {
        r.networkSpeedDown = result.down;
        r.networkSpeedUp = result.up;
        r.networkSpeedDownSegments = std::move(result.downSegments);
        r.networkSpeedUpSegments = std::move(result.upSegments);
        r.latencyIdleMs = result.latencyIdleMs;
        putLatency(result.latencyDownload, r.latencyDownloadMedianMs, r.latencyDownloadP90Ms);
        putLatency(result.latencyUpload, r.latencyUploadMedianMs, r.latencyUploadP90Ms);
        r.gatewayLatencyIdleMs = result.gatewayLatencyIdleMs;
        putLatency(result.gatewayLatencyDownload, r.gatewayLatencyDownloadMedianMs,
                   r.gatewayLatencyDownloadP90Ms);
        putLatency(result.gatewayLatencyUpload, r.gatewayLatencyUploadMedianMs,
                   r.gatewayLatencyUploadP90Ms);
    });
}

void HalvaneManager::serverConnectivityServiceDidFinish(ConnectivityResult result) {
    stepEnded(ServiceType::serverConnectivity, [&](Report& r) {
        r.serverConnectivity = std::move(result.servers);
        r.portChecks = std::move(result.ports);
        r.dnsLookup = std::move(result.lookups);
    });
}

void HalvaneManager::publicIpDidFinish(std::optional<std::string> address) {
    stepEnded(ServiceType::publicIp, [&](Report& r) {
        r.lastKnownPublicIP = address;
        r.userPublicIpAddress = std::move(address);
    });
}

void HalvaneManager::tracerouteServiceDidFinish(std::vector<Trace> traces) {
    stepEnded(ServiceType::traceroute, [&](Report& r) { r.traceroute = std::move(traces); });
}

void HalvaneManager::connectionQualityServiceDidFinish(std::vector<QualityResult> results) {
    stepEnded(ServiceType::connectionQuality,
              [&](Report& r) { r.dnsRawPingResults = std::move(results); });
}

void HalvaneManager::lanScanServiceDidFinish(std::vector<LocalDevice> devices) {
    stepEnded(ServiceType::localDevices, [&](Report& r) { r.localDevices = std::move(devices); });
}

void HalvaneManager::ssidServiceDidFinish(std::vector<SSID> ssids) {
    stepEnded(ServiceType::additionalData, [&](Report& r) { r.ssids = std::move(ssids); });
}

void HalvaneManager::endScan() {
    finishService(ServiceType::additionalData);
    if (delegate_)
        delegate_->serviceTriggered("Tests finished at " + utcTimestamp());
    // The position as far as the location services have told it by now.
    const DevicePosition& position = locationManager_->position();
    record_.gpsLatitude = position.latitude;
    record_.gpsLongitude = position.longitude;
    record_.country = position.country;
    record_.region = position.region;
    if (reportManager_->env.kind() == Environment::Kind::none) {
        // No backend: the record goes to the application, whatever steps it lacks.
        scanActive_ = false;
        reportManager_->invalidateTimer();
        Report record = reportManager_->finalRecord(record_);
        if (delegate_) {
            delegate_->serviceTriggered("Record kept: no backend to submit to");
            delegate_->scanRecorded(record);
        }
        return;
    }
    bool submitting = reportManager_->checkCheckList(record_);
    // From here the submission (or its absence) gives the application the scan's outcome.
    scanActive_ = false;
    if (submitting) {
        if (delegate_)
            delegate_->serviceTriggered("Submitting results");
    } else {
        reportManager_->invalidateTimer();
        if (delegate_)
            delegate_->serviceTriggered("Submission skipped \u2014 some services did not complete");
    }
}

}  // namespace halvane
