#include "halvane/quality/detail/connection_quality_service.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {

ConnectionQualityService::ConnectionQualityService(Options options)
    : options_(std::move(options)), network_(options_.caBundle) {
    for (const FallbackHost& h : options_.fallbackHosts)
        fallbackHosts_.push_back(QualityHost::create(h.host, h.name, h.scheme, options_.caBundle));
}

ConnectionQualityService::~ConnectionQualityService() {
    MainQueue::sync([this] {
        stopOnMain();
        alive_.reset();
        // Hosts are main-queue objects: let them go here.
        fallbackHosts_.clear();
        hosts_.clear();
    });
}

void ConnectionQualityService::start(const StepInputs& inputs) {
    MainQueue::sync([&] { startOnMain(inputs); });
}

void ConnectionQualityService::stop() {
    MainQueue::sync([this] { stopOnMain(); });
}

ConnectionQualityService::HostList ConnectionQualityService::parseDNSConfig(
    const std::optional<std::string>& body, const std::string& caBundle) {
    HostList list;
    if (!body)
        return list;
    auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object())
        return list;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array())
        return list;
    for (const auto& entry : *data) {
        if (!entry.is_object())
            continue;
        auto name = entry.find("dns_name");
        auto ip = entry.find("dns_ip");
        if (name == entry.end() || ip == entry.end() || !name->is_string() || !ip->is_string())
            continue;
        list.push_back(QualityHost::create(ip->get<std::string>(), name->get<std::string>(),
                                           "https", caBundle));
    }
    return list;
}

void ConnectionQualityService::startOnMain(const StepInputs& inputs) {
    ++run_;
    router_ = inputs.routerAddress;
    isStoped_ = false;
    didFinish_ = false;
    socketFailureReported_ = false;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    // A stopped run leaves its lists empty; a finished one leaves them for inspection.
    hosts_.clear();
    hostsToScan_.clear();
    finishedHosts_.clear();
    finishedPings_.clear();

    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t run = run_;
    MainQueue::post([this, alive, run] {
        if (!alive.lock() || run != run_ || didFinish_)
            return;
        watchdog_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(options_.overallTimeout)),
                                     false, [this, alive, run] {
                                         if (alive.lock() && run == run_)
                                             finish();
                                     });
    });

    if (inputs.apiKey.empty()) {
        useHosts({});
        return;
    }
    network_.request(Endpoint::dnsConfig(inputs.apiBaseUrl), {{"api-key", inputs.apiKey}},
                     [this, alive, run](std::optional<std::string> body, std::optional<HttpError>) {
                         if (!alive.lock() || run != run_)
                             return;
                         useHosts(parseDNSConfig(body, options_.caBundle));
                     });
}

void ConnectionQualityService::useHosts(HostList list) {
    if (isStoped_)
        return;
    if (list.empty()) {
        // The same objects every run, measured afresh: what an earlier run left in them is
        // not this run's measurement.
        for (const auto& host : fallbackHosts_)
            host->reset();
        list = fallbackHosts_;
    }
    hosts_ = std::move(list);
    prepareHostsToScan();
    checkHosts();
    if (hostsToScan_.empty())
        finish();  // nothing to measure: done now, not at the watchdog
}

void ConnectionQualityService::prepareHostsToScan() {
    hostsToScan_ = hosts_;
    if (router_ && !router_->empty())
        hostsToScan_.push_back(QualityHost::create(*router_, "Others", "https", options_.caBundle));
    for (const auto& host : hostsToScan_) {
        host->setNumberOfPacketsToSend(options_.numberOfPacketsToSend);
        host->sendInterval = std::chrono::duration<double>(options_.sendInterval);
        host->probeTimeout = std::chrono::duration<double>(options_.probeTimeout);
    }
}

void ConnectionQualityService::checkHosts() {
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t run = run_;
    for (const auto& host : hostsToScan_) {
        host->completion = [this, alive, run](const std::shared_ptr<QualityHost>& h) {
            if (alive.lock() && run == run_)
                hostDidFinishCheck(h);
        };
        host->checkHost();
    }
}

void ConnectionQualityService::hostDidFinishCheck(const std::shared_ptr<QualityHost>& host) {
    if (didFinish_)
        return;  // the run is over; no host starts pinging any more
    finishedHosts_.push_back(host);
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput("The Total hosts " + std::to_string(hostsToScan_.size()));
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput("🟨 Host Finished should be append " + host->host +
                        " and does is reachable " + (host->reachable ? "true" : "false"));
    log::standardOutput("🔺 The total finished hosts " + std::to_string(finishedHosts_.size()));
    if (finishedHosts_.size() == hostsToScan_.size() && !isStoped_)
        startPings();
}

void ConnectionQualityService::startPings() {
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t run = run_;
    const HostList probed = finishedHosts_;
    for (const auto& host : probed) {
        std::weak_ptr<QualityHost> weakHost = host;
        host->pingCompletion = [this, alive, run, weakHost](const std::string&) {
            auto h = weakHost.lock();
            if (h && alive.lock() && run == run_)
                hostDidFinishPing(h);
        };
        if (!host->reachable) {
            log::standardOutput("not pinging " + host->host + ": HEAD " +
                                QualityHost::probeUrl(host->scheme, host->host, host->probePort) +
                                " got no HTTP answer (" + host->probeOutcome + ")");
            finishedPings_.push_back(host);
        } else {
            host->startPing();
        }
    }
    // Hosts that were not pinged are done already; when none is pinging, nothing is left to
    // wait for (the watchdog is for hosts that hang).
    if (finishedPings_.size() == finishedHosts_.size())
        finish();
}

void ConnectionQualityService::hostDidFinishPing(const std::shared_ptr<QualityHost>& host) {
    if (didFinish_)
        return;
    finishedPings_.push_back(host);
    if (host->pingSocketError && !socketFailureReported_) {
        // Every host of the run meets the same refusal: say it once.
        socketFailureReported_ = true;
        reportFailure(*host->pingSocketError,
                      describeIcmpOpenFailure(host->pingSocketError->errorCode()));
    }
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput("finsihed pings " + std::to_string(finishedPings_.size()) + " / " +
                        std::to_string(finishedHosts_.size()));
    if (finishedPings_.size() == finishedHosts_.size())
        finish();
}

void ConnectionQualityService::endHosts() {
    for (const auto& host : hostsToScan_)
        host->end();
}

void ConnectionQualityService::finish() {
    if (didFinish_)
        return;
    didFinish_ = true;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    endHosts();
    std::vector<QualityResult> results;
    results.reserve(finishedPings_.size());
    for (const auto& host : finishedPings_)
        results.push_back(host->qualityResult());
    if (delegate_ != nullptr)
        delegate_->connectionQualityServiceDidFinish(std::move(results));
}

void ConnectionQualityService::stopOnMain() {
    isStoped_ = true;
    didFinish_ = true;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    endHosts();
    finishedHosts_.clear();
    finishedPings_.clear();
    for (const auto& host : hostsToScan_)
        host->isStoped = false;
    hostsToScan_.clear();
}

}  // namespace halvane
