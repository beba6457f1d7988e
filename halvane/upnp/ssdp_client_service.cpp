#include "halvane/upnp/detail/ssdp_client_service.hpp"

#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/upnp/ssdp_device.hpp"

namespace halvane {

SSDPClientService::SSDPClientService(const std::string& wifiInterface, std::string caBundle)
    : network_(std::move(caBundle)) {
    client_.setDelegate(this);
    client_.setInterface(wifiInterface);
}

SSDPClientService::~SSDPClientService() {
    // Waits for a discovery call that is running on another thread; none comes after.
    client_.setDelegate(nullptr);
    alive_.reset();
}

void SSDPClientService::start(const StepInputs&) {
    // A search still running belongs to the previous run: end it, and that run, first.
    if (client_.isSearching())
        client_.stop();
    hasFinished_ = false;
    stopped_ = false;
    router_ = {};
    ++run_;
    choice_ = RouterChoice(gatewayLookup_ ? gatewayLookup_() : defaultGateway());
    client_.discoverService(searchDuration_, "ssdp:all", 1900);
}

void SSDPClientService::stop() {
    stopped_ = true;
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
    onMain([this, service] { answerHeard(service); });
}

void SSDPClientService::discoveryDidFailWithError(SSDPDiscovery&, const std::error_code& error) {
    std::string text = error.message();
    onMain([this, text] {
        log::debugOutput("SSDP-Error: " + text);
        searchEnded();  // what was heard before the failure still counts
    });
}

void SSDPClientService::discoveryDidFinish(SSDPDiscovery&) {
    onMain([this] { searchEnded(); });
}

void SSDPClientService::answerHeard(const SSDPService& service) {
    if (hasFinished_)
        return;  // read before the search closed, after the router was taken
    // Settled: stopping ends the search now; its end (here, on the main queue) takes the router.
    if (choice_.consider(service))
        client_.stop();
}

void SSDPClientService::searchEnded() {
    if (!hasFinished_ && !stopped_) {
        if (auto chosen = choice_.chosen()) {
            log::standardOutput(choice_.explain(*chosen));
            // The step ends when the router's description has been read, or could not be.
            takeRouter(chosen->answer);
            return;
        }
    }
    finishRouterDiscovery();
}

std::optional<std::string> SSDPClientService::defaultGateway() {
    auto route = RouteTable::ipv4DefaultRoute();
    return route ? route->gateway : std::nullopt;
}

void SSDPClientService::takeRouter(const SSDPService& service) {
    if (!service.location) {
        log::standardOutput("finished with no ip");
        finishRouterDiscovery();
        return;
    }
    router_.address = service.host;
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
        finishRouterDiscovery();
        return;
    }
    if (!body) {
        // The log text is quoted as the scan has always written it, misspelling included.
        log::standardOutput("cant get ssdp root device data");
        finishRouterDiscovery();
        return;
    }
    auto decoded = decodeSSDPDeviceRoot(*body);
    if (!decoded) {
        // The log text is quoted as the scan has always written it, misspelling included.
        log::debugOutput("SSDP-Error: Cant decode data (" + describe(decoded.error()) + ")");
        finishRouterDiscovery();
        return;
    }
    const SSDPDevice& device = decoded->device;
    router_.model = device.modelName;
    router_.manufacturer = device.manufacturer;
    router_.modelDescription = device.modelDescription;
    router_.friendlyName = device.friendlyName;
    router_.deviceType = device.deviceType;
    log::standardOutput("finished with results success");
    finishRouterDiscovery();
}

void SSDPClientService::finishRouterDiscovery() {
    bool wasFinished = hasFinished_;
    hasFinished_ = true;
    if (!wasFinished && delegate_ != nullptr)
        delegate_->ssdpClientServiceDidFinish(router_);
}

}  // namespace halvane
