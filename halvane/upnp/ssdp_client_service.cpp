#include "halvane/upnp/ssdp_client_service.hpp"

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/report/report_store.hpp"
#include "halvane/upnp/ssdp_device.hpp"

namespace halvane {

SSDPClientService::SSDPClientService() {
    client_.setDelegate(this);
}

SSDPClientService::~SSDPClientService() {
    // Waits for a discovery call that is running on another thread; none comes after.
    client_.setDelegate(nullptr);
    alive_.reset();
}

void SSDPClientService::start() {
    if (!mayStart(ServiceType::ssdp))
        return;
    // A search still running belongs to the previous run: end it, and that run, first.
    if (client_.isSearching())
        client_.stop();
    hasFinished_ = false;
    ++run_;
    client_.discoverService(searchDuration_, "ssdp:all", 1900);
}

void SSDPClientService::stop() {
    client_.stop();
}

SSDPClientService::RunToken SSDPClientService::token() const {
    return {alive_, run_.load()};
}

bool SSDPClientService::isCurrent(const RunToken& token) const {
    return token.run == run_.load();
}

void SSDPClientService::onMain(std::function<void()> fn) {
    auto guarded = [this, t = token(), fn = std::move(fn)] {
        if (!t.alive.expired() && isCurrent(t))
            fn();
    };
    if (MainQueue::isCurrent()) {
        guarded();
    } else {
        MainQueue::post(std::move(guarded));
    }
}

void SSDPClientService::discoveryDidStart(SSDPDiscovery&) {
    log::debugOutput("SSDP: Did start");
}

void SSDPClientService::discoveryDidFindService(SSDPDiscovery&, const SSDPService& service) {
    // The router goes into the report before the step's end is announced (both on the main
    // queue, in this order); stopping here ends the read loop before a second answer is read.
    onMain([this, service] { takeRouter(service); });
    client_.stop();
}

void SSDPClientService::discoveryDidFailWithError(SSDPDiscovery&, const std::error_code& error) {
    std::string text = error.message();
    onMain([this, text] {
        log::debugOutput("SSDP-Error: " + text);
        finishRouterDiscovery();
    });
}

void SSDPClientService::discoveryDidFinish(SSDPDiscovery&) {
    onMain([this] { finishRouterDiscovery(); });
}

void SSDPClientService::takeRouter(const SSDPService& service) {
    if (!service.location) {
        log::standardOutput("finished with no ip");
        finishRouterDiscovery();
        return;
    }
    Report& report = currentReport();
    report.routerIPAddress = service.host;
    report.hostname = service.host;
    isServiceFound_ = true;
    // Answered on the main queue; dropped when a later run has begun by then.
    network_.request(
        Endpoint::url(*service.location), {},
        [this, t = token()](std::optional<std::string> body, std::optional<HttpError> error) {
            if (!t.alive.expired() && isCurrent(t))
                handleDescription(body, error);
        });
}

void SSDPClientService::handleDescription(const std::optional<std::string>& body,
                                          const std::optional<HttpError>& error) {
    if (error) {
        log::standardOutput("finished with error " + error->message);
        return;
    }
    if (!body) {
        log::standardOutput("cant get ssdp root device data");
        return;
    }
    auto decoded = decodeSSDPDeviceRoot(*body);
    if (!decoded) {
        log::debugOutput("SSDP-Error: Cant decode data");
        finishRouterDiscovery();
        return;
    }
    const SSDPDevice& device = decoded->device;
    Report& report = currentReport();
    report.model = device.modelName;
    report.manufacturer = device.manufacturer;
    report.modelDescription = device.modelDescription;
    report.friendlyName = device.friendlyName;
    report.deviceType = device.deviceType;
    log::standardOutput("finished with results success");
    finishRouterDiscovery();
}

void SSDPClientService::finishRouterDiscovery() {
    bool wasFinished = hasFinished_;
    hasFinished_ = true;
    if (!wasFinished && delegate_ != nullptr)
        delegate_->ssdpClientServiceDidFinish();
}

}  // namespace halvane
