#include "halvane/sdk/halvane_manager.hpp"

#include <fmt/core.h>
#include <chrono>
#include <ctime>

#include "halvane/platform/main_queue.hpp"
#include "halvane/report/detail/report_store.hpp"

namespace halvane {
namespace {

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

void resetTable(ServiceTable& table) {
    for (auto& [type, flag] : table)
        flag = false;
}

}  // namespace

std::string_view serviceLabel(ServiceType type) {
    switch (type) {
        case ServiceType::speedCheck:
            return "Speed Test";
        case ServiceType::traceroute:
            return "Traceroute";
        case ServiceType::serverConnectivity:
            return "Connectivity Test";
        case ServiceType::ssdp:
            return "Router UPNP";
        case ServiceType::publicIp:
            return "Public IP Fetch";
        case ServiceType::localDevices:
            return "Lan Discovery";
        case ServiceType::connectionQuality:
            return "Connection Quality";
        case ServiceType::additionalData:
            return "Additional Data";
    }
    return "";
}

HalvaneManager::HalvaneManager(const HalvaneConfiguration& configuration) {
    MainQueue::sync([&] { construct(configuration, ScanServices::standard(configuration)); });
}

HalvaneManager::HalvaneManager(const HalvaneConfiguration& configuration, ScanServices services) {
    MainQueue::sync([&] { construct(configuration, std::move(services)); });
}

void HalvaneManager::construct(const HalvaneConfiguration& configuration, ScanServices services) {
    services_ = std::move(services);
    genericRequests_ = std::make_unique<GenericeRequests>();
    // Asks for location permission at once; it gets no delegate and works on its own.
    locationManager_ = std::make_unique<LocationManager>(std::move(services_.locationProvider));
    reportManager_ = std::make_unique<ReportManager>();
    reportManager_->configure(configuration);
    services_.speedCheck->setDelegate(this);
    services_.ssdp->setDelegate(this);
    reportManager_->delegate = this;
    services_.serverConnectivity->setDelegate(this);
    genericRequests_->delegate = this;
    services_.traceroute->setDelegate(this);
    services_.connectionQuality->setDelegate(this);
    services_.lan->setDelegate(this);
    services_.ssid->setDelegate(this);
    failureListener_ =
        MainQueue::addFailureListener([this](const std::string& what) { taskFailed(what); });
    services_.speedCheck->setFailureHandler(failureHandler(ServiceType::speedCheck));
    services_.ssdp->setFailureHandler(failureHandler(ServiceType::ssdp));
    services_.serverConnectivity->setFailureHandler(
        failureHandler(ServiceType::serverConnectivity));
    services_.traceroute->setFailureHandler(failureHandler(ServiceType::traceroute));
    services_.connectionQuality->setFailureHandler(failureHandler(ServiceType::connectionQuality));
    services_.lan->setFailureHandler(failureHandler(ServiceType::localDevices));
    services_.ssid->setFailureHandler(failureHandler(ServiceType::additionalData));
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
    MainQueue::sync([&] {
        MainQueue::removeFailureListener(failureListener_);
        isScanStoped_ = true;
        scanActive_ = false;
        currentStep_.reset();
        stopClock();
        reportManager_->invalidateTimer();
        services_.ssdp->stop();
        services_.speedCheck->stop();
        services_.serverConnectivity->stop();
        services_.traceroute->stop();
        services_.connectionQuality->stop();
        services_.lan->stop();
        services_.ssid->stop();
        services_ = ScanServices{};
        genericRequests_.reset();
        locationManager_.reset();
        reportManager_.reset();
    });
}

void HalvaneManager::setDelegate(HalvaneDelegate* delegate) {
    MainQueue::sync([&] { delegate_ = delegate; });
}

void HalvaneManager::start() {
    MainQueue::sync([&] {
        isScanStoped_ = false;
        scanActive_ = true;
        resetTable(startedServices());
        reportManager_->resetCheckList();
        startService(ServiceType::ssdp);
        ReportManager* reports = reportManager_.get();
        reportManager_->setTimer(Timer::scheduled(std::chrono::seconds(1), true,
                                                  [reports] { reports->countDuration(); }));
        if (delegate_)
            delegate_->scanStarted();
    });
}

void HalvaneManager::cancel() {
    MainQueue::sync([&] {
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
    stopSteps();
    resetTable(startedServices());
    reportManager_->resetCheckList();
    // A stopped scan is not timed any further.
    reportManager_->invalidateTimer();
    stopClock();
    progress_ = 0;
}

void HalvaneManager::stopSteps() {
    services_.ssdp->stop();
    services_.speedCheck->stop();
    services_.serverConnectivity->stop();
    HttpSession::defaultSession().cancelAllRequests();
    services_.traceroute->stop();
    services_.connectionQuality->stop();
    services_.lan->stop();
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
    repairTexts(currentReport());
}

void HalvaneManager::startService(ServiceType type) {
    if (isScanStoped_)
        return;
    startTime_ = secondsNow();
    if (!clock_) {
        clock_ = Timer::scheduled(std::chrono::milliseconds(20), true,
                                  [this] { time_ = secondsNow() - startTime_; });
    }
    currentStep_ = type;
    if (delegate_)
        delegate_->nextScanStarted("Working on " + std::string(serviceLabel(type)) + " ...");
    // The application may cancel from the announcement itself: then the step never starts.
    if (isScanStoped_)
        return;
    switch (type) {
        case ServiceType::ssdp:
            services_.ssdp->start();
            break;
        case ServiceType::speedCheck:
            services_.speedCheck->start();
            break;
        case ServiceType::serverConnectivity:
            services_.serverConnectivity->start();
            break;
        case ServiceType::publicIp:
            genericRequests_->requestPublicIp();
            break;
        case ServiceType::traceroute:
            services_.traceroute->start();
            break;
        case ServiceType::connectionQuality:
            services_.connectionQuality->start();
            break;
        case ServiceType::localDevices:
            services_.lan->start();
            break;
        case ServiceType::additionalData:
            services_.ssid->start();
            break;
    }
    startedServices()[type] = true;
}

void HalvaneManager::finishService(ServiceType type) {
    repairRecordTexts();
    reportManager_->markFinished(type);
    const auto& list = checkList();
    std::size_t finished = 0;
    for (const auto& [t, done] : list)
        finished += done ? 1 : 0;
    progress_ = static_cast<float>(finished) / static_cast<float>(list.size()) * 100.0f;
    time_ = secondsNow() - startTime_;
    if (delegate_) {
        delegate_->serviceTriggered(
            fmt::format("{}\nTest Done\nduration: {:.2f}s; progress: {:.2f}", serviceLabel(type),
                        time_, progress_));
        delegate_->scanProgress(progress_);
    }
}

void HalvaneManager::finishAndContinue(ServiceType finished, ServiceType next) {
    // A step that ends after cancel() belongs to the cancelled scan: it neither counts nor
    // reports progress past the cancellation.
    if (!isCurrentStep(finished))
        return;
    finishService(finished);
    startService(next);
}

void HalvaneManager::ssdpClientServiceDidFinish() {
    finishAndContinue(ServiceType::ssdp, ServiceType::speedCheck);
}
void HalvaneManager::speedCheckDidFinish() {
    finishAndContinue(ServiceType::speedCheck, ServiceType::serverConnectivity);
}
void HalvaneManager::serverConnectivityServiceDidFinish() {
    finishAndContinue(ServiceType::serverConnectivity, ServiceType::publicIp);
}
void HalvaneManager::publicIpDidFinish() {
    finishAndContinue(ServiceType::publicIp, ServiceType::traceroute);
}
void HalvaneManager::tracerouteServiceDidFinish() {
    finishAndContinue(ServiceType::traceroute, ServiceType::connectionQuality);
}
void HalvaneManager::connectionQualityServiceDidFinish() {
    finishAndContinue(ServiceType::connectionQuality, ServiceType::localDevices);
}
bool HalvaneManager::isCurrentStep(ServiceType type) const {
    return !isScanStoped_ && currentStep_ == type;
}

void HalvaneManager::lanScanServiceDidFinish(std::vector<LocalDevice> devices) {
    if (!isCurrentStep(ServiceType::localDevices))
        return;
    currentReport().localDevices = std::move(devices);
    finishAndContinue(ServiceType::localDevices, ServiceType::additionalData);
}
void HalvaneManager::ssidServiceDidFinish() {
    if (!isCurrentStep(ServiceType::additionalData))
        return;
    currentStep_.reset();
    endScan();
}

void HalvaneManager::endScan() {
    finishService(ServiceType::additionalData);
    stopClock();
    if (delegate_)
        delegate_->serviceTriggered("Tests finished at " + utcTimestamp());
    bool submitting = reportManager_->checkCheckList();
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

void HalvaneManager::stopClock() {
    if (clock_)
        clock_->invalidate();
    clock_.reset();
}

}  // namespace halvane
