#include "halvane/lanscan/detail/lan_scan_service.hpp"

#include <fmt/core.h>

#include <utility>

#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/round_trip_time.hpp"

namespace halvane {
namespace {

class ScannerSweep : public LanScanService::Sweep {
  public:
    ScannerSweep(MMLANScannerDelegate& delegate, const LanScanOptions& options)
        : scanner_(&delegate, options.vendorDictionary, options.wifiInterface) {}
    void start() override { scanner_.start(); }
    void stop() override { scanner_.stop(); }

  private:
    MMLANScanner scanner_;
};

std::chrono::nanoseconds seconds(double value) {
    if (!(value > 0))
        return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(value, 86400.0)));
}

}  // namespace

LanScanService::LanScanService(Options options, Engines engines)
    : options_(std::move(options)),
      tcpScanner_(445, 6.0, 32, 0.1, options_.wifiInterface),
      mdnsBrowser_(3.0, options_.wifiInterface),
      engines_(std::move(engines)) {
    if (!engines_.makeSweep) {
        engines_.makeSweep = [this](MMLANScannerDelegate& delegate) -> std::unique_ptr<Sweep> {
            return std::make_unique<ScannerSweep>(delegate, options_);
        };
    }
    if (!engines_.startPinging) {
        engines_.startPinging = [](LANDevice& device, LANDevice::Completion done) {
            device.startPinging(std::move(done));
        };
    }
    if (!engines_.tcpScan) {
        engines_.tcpScan = [this](std::set<std::string> excluding,
                                  TcpPresenceScanner::Completion completion) {
            tcpScanner_.scan(std::move(excluding), std::move(completion));
        };
    }
    if (!engines_.mdnsBrowse) {
        engines_.mdnsBrowse = [this](double timeout, MDNSBrowser::Completion completion) {
            mdnsBrowser_.browse(timeout, std::move(completion));
        };
    }
}

LanScanService::~LanScanService() {
    MainQueue::sync([this] {
        stopOnMain();
        alive_.reset();
        devices_.clear();
    });
}

void LanScanService::start(const StepInputs&) {
    MainQueue::sync([this] { startOnMain(); });
}

void LanScanService::stop() {
    MainQueue::sync([this] { stopOnMain(); });
}

void LanScanService::postForRun(std::uint64_t run, std::function<void()> action) {
    std::weak_ptr<bool> alive = alive_;
    MainQueue::post([this, alive, run, action = std::move(action)] {
        if (alive.lock() && run == run_)
            action();
    });
}

std::optional<std::string> LanScanService::phoneAddress() const {
    return options_.subscriberPhoneAddress ? options_.subscriberPhoneAddress() : std::nullopt;
}

void LanScanService::startOnMain() {
    stopRunning();
    ++run_;
    devices_.clear();
    finishedDevices_.clear();
    tcpDevices_.clear();
    mdnsNames_.clear();
    didFinish_ = false;
    groupCount_ = 0;
    pingPartLeft_ = true;

    std::uint64_t run = run_;
    scanner_ = engines_.makeSweep(*this);
    scanner_->start();
    // A sweep that failed inside start() has already asked for Finish; it stops the watchdog.
    std::weak_ptr<bool> alive = alive_;
    watchdog_ = Timer::scheduled(seconds(options_.overallTimeout), false, [this, alive, run] {
        if (alive.lock() && run == run_)
            finish();
    });
}

void LanScanService::stopOnMain() {
    didFinish_ = true;
    stopRunning();
}

// The watchdog, the sweep and the pings of the run; no report.
void LanScanService::stopRunning() {
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    if (scanner_) {
        // Returns at once; what the sweep still runs ends by itself without a report.
        scanner_->stop();
        scanner_.reset();
    }
    // A stopped device runs its completion, which may still add it to finishedDevices.
    auto devices = devices_;
    for (const auto& device : devices)
        device->stop();
}

void LanScanService::lanScanDidFailedToScan() {
    log::standardOutput("scan failed");
    // This comes inside the sweep's own start(): Finish, which destroys the sweep, waits for it
    // to return.
    postForRun(run_, [this] { finish(); });
}

void LanScanService::lanScanDidFailWithError(const Error& error) {
    // Also from inside the sweep's start(): the rest waits for the main queue's next turn.
    postForRun(run_, [this, error] {
        if (didFinish_)
            return;
        const std::string text = describeIcmpOpenFailure(error.errorCode());
        log::standardOutput("scan failed: " + text);
        reportFailure(error, text);
        // What needs no ICMP still runs: the TCP presence sweep and the mDNS names.
        measure();
    });
}

void LanScanService::lanScanDidFindNewDevice(const MMDevice& device) {
    if (didFinish_)
        return;
    devices_.push_back(
        std::make_shared<LANDevice>(device, options_.packetsPerDevice, options_.wifiInterface));
}

void LanScanService::lanScanDidFinishScanningWithStatus(std::int32_t status) {
    if (status == MMLanScannerStatusFinished) {
        postForRun(run_, [this] {
            if (!didFinish_)
                measure();
        });
        return;
    }
    log::standardOutput("scan cancelled");
    postForRun(run_, [this] { finish(); });
}

void LanScanService::measure() {
    log::standardOutput(fmt::format(
        "scan finished \xe2\x80\x94 ICMP devices found {}; pinging + TCP-presence sweep",
        devices_.size()));
    std::uint64_t run = run_;
    // Read once a run: the interface facts behind it do not change while the devices are pinged.
    phone_ = phoneAddress();
    std::set<std::string> known;
    for (const auto& device : devices_) {
        if (device->deviceIP)
            known.insert(*device->deviceIP);
    }

    groupCount_ = 1;  // the ping part
    pingPartLeft_ = false;
    if (devices_.empty()) {
        pingPartLeft_ = true;
        --groupCount_;
    }
    std::weak_ptr<bool> alive = alive_;
    auto devices = devices_;
    for (const auto& device : devices) {
        LANDevice::Completion done = [this, alive, run](LANDevice& measured) {
            if (alive.lock() && run == run_)
                deviceMeasured(run, measured);
        };
        device->sendInterval = options_.pingInterval;
        if (device->deviceIP && !device->deviceIP->empty())
            engines_.startPinging(*device, std::move(done));
        else
            device->completion = std::move(done);  // nothing to ping; ends with the run
    }

    ++groupCount_;
    engines_.tcpScan(std::move(known), [this, alive, run, phone = phone_](
                                           std::vector<TcpPresenceScanner::Result> results) {
        // From the sweep's pool thread: the records are built there, the state changes here.
        std::vector<LocalDevice> records;
        records.reserve(results.size());
        for (const auto& result : results)
            records.push_back(tcpOnlyDevice(result, phone));
        MainQueue::post([this, alive, run, records = std::move(records)]() mutable {
            if (!alive.lock() || run != run_)
                return;
            tcpDevices_ = std::move(records);
            leaveGroup(run);
        });
    });

    ++groupCount_;
    engines_.mdnsBrowse(options_.mdnsTimeout,
                        [this, alive, run](std::map<std::string, std::string> names) {
                            // Engines may call from elsewhere; the state is the main queue's.
                            MainQueue::post([this, alive, run, names = std::move(names)]() mutable {
                                if (!alive.lock() || run != run_)
                                    return;
                                mdnsNames_ = std::move(names);
                                leaveGroup(run);
                            });
                        });

    if (groupCount_ == 0)
        leaveGroup(run);
}

void LanScanService::deviceMeasured(std::uint64_t run, LANDevice& device) {
    log::standardOutput(fmt::format("Device {} - result {} loss: {}", device.deviceIP.value_or("?"),
                                    device.replyCount(), device.dropedPacketCount()));
    finishedDevices_.push_back(device.localDevice(phone_));
    if (!pingPartLeft_ && finishedDevices_.size() >= devices_.size()) {
        pingPartLeft_ = true;
        leaveGroup(run);
    }
}

void LanScanService::leaveGroup(std::uint64_t run) {
    if (groupCount_ > 0)
        --groupCount_;
    if (groupCount_ != 0)
        return;
    postForRun(run, [this] {
        log::standardOutput(
            fmt::format("finished lan devices: {} ICMP + {} TCP-only + {} mDNS names = {}",
                        finishedDevices_.size(), tcpDevices_.size(), mdnsNames_.size(),
                        finishedDevices_.size() + tcpDevices_.size()));
        finish();
    });
}

void LanScanService::finish() {
    if (didFinish_)
        return;
    didFinish_ = true;
    stopRunning();
    auto merged = merge(finishedDevices_, tcpDevices_, mdnsNames_);
    if (delegate_ != nullptr)
        delegate_->lanScanServiceDidFinish(std::move(merged));
}

LocalDevice LanScanService::tcpOnlyDevice(
    const TcpPresenceScanner::Result& result,
    const std::optional<std::string>& subscriberPhoneAddress) {
    LocalDevice record;
    record.deviceName = "Unknown";
    record.deviceIP = result.ip;
    record.deviceMacAddress = "XX:XX:XX:XX:XX:XX";
    record.manufacturer = "Unknown";
    record.packetsDropped = 0;
    record.numPacketsSent = 1;
    record.pingValues = {reportedPingMilliseconds(result.rttMs.value_or(0.0f))};
    record.isSubscriberPhone =
        subscriberPhoneAddress.has_value() && result.ip == *subscriberPhoneAddress;
    return record;
}

std::vector<LocalDevice> LanScanService::merge(
    std::vector<LocalDevice> measured, const std::vector<LocalDevice>& tcpOnly,
    const std::map<std::string, std::string>& mdnsNames) {
    measured.insert(measured.end(), tcpOnly.begin(), tcpOnly.end());
    for (auto& record : measured) {
        if (!record.deviceIP)
            continue;
        if (auto name = mdnsNames.find(*record.deviceIP); name != mdnsNames.end())
            record.deviceName = name->second;
    }
    return measured;
}

}  // namespace halvane
