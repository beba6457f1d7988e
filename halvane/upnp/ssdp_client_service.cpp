#include "halvane/upnp/detail/ssdp_client_service.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/upnp/ssdp_device.hpp"

namespace halvane {
namespace {

// The whole request; the step's own deadline usually cuts it shorter.
constexpr std::chrono::seconds kRequestTimeout{10};

// The kernel learns the gateway's MAC only once something is sent to it. With UPnP off nothing
// of this step is: one empty datagram to the discard port (RFC 863) makes it ask.
void promptNeighbourEntry(const std::string& gateway) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v4(gateway, ec);
    if (ec)
        return;
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context);
    socket.open(boost::asio::ip::udp::v4(), ec);
    if (!ec)
        socket.send_to(boost::asio::buffer("", 0), boost::asio::ip::udp::endpoint(address, 9), 0,
                       ec);
}

}  // namespace

SSDPClientService::SSDPClientService(const std::string& wifiInterface, std::string caBundle)
    : interface_(wifiInterface), session_(kRequestTimeout, std::move(caBundle)) {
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
    session_.cancelAllRequests();
    hasFinished_ = false;
    stopped_ = false;
    router_ = {};
    ++run_;
    choice_ = RouterChoice(gatewayLookup_ ? gatewayLookup_() : defaultGateway());
    if (!choice_.gateway()) {
        log::standardOutput(choice_.explain());
        // Ends after this start has returned, as every other end does.
        MainQueue::post([this, t = token()] {
            if (!t.alive.expired() && isCurrent(t))
                finishRouterDiscovery();
        });
        return;
    }
    // Only for the kernel's own gateway: a gateway that tests name may be no neighbour at all.
    if (!gatewayLookup_)
        promptNeighbourEntry(*choice_.gateway());
    client_.discoverService(searchDuration_, "ssdp:all", 1900);
}

void SSDPClientService::stop() {
    stopped_ = true;
    session_.cancelAllRequests();
    client_.stop();
    finishRouterDiscovery();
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

void SSDPClientService::send(HttpRequest request, std::function<void(const HttpResult&)> handle) {
    session_.request(std::move(request),
                     [this, t = token(), handle = std::move(handle)](HttpResult result) {
                         if (!t.alive.expired() && isCurrent(t))
                             handle(result);
                     });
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
    // Settled: stopping ends the search now; its end (here, on the main queue) goes on.
    if (choice_.consider(service))
        client_.stop();
}

void SSDPClientService::searchEnded() {
    if (hasFinished_ || stopped_)
        return;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(searchDuration_));
    log::standardOutput(choice_.explain());
    if (const auto& answer = choice_.gatewayAnswer()) {
        describeGateway(*answer);
        return;
    }
    log::standardOutput("finished with no ip");
    finishRouterDiscovery();
}

std::optional<std::string> SSDPClientService::defaultGateway() const {
    std::optional<int> index;
    if (!interface_.empty()) {
        unsigned i = ::if_nametoindex(interface_.c_str());
        if (i == 0)
            return std::nullopt;
        index = static_cast<int>(i);
    }
    auto route = RouteTable::ipv4DefaultRoute(index);
    return route ? route->gateway : std::nullopt;
}

std::optional<std::chrono::milliseconds> SSDPClientService::timeLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return std::nullopt;
    return std::min(left, std::chrono::milliseconds(kRequestTimeout));
}

void SSDPClientService::describeGateway(const SSDPService& answer) {
    auto url = lanUrlOn(*answer.location, answer.host);
    if (!url) {
        log::standardOutput("finished with error description not fetched: " + url.error());
        finishRouterDiscovery();
        return;
    }
    auto left = timeLeft();
    if (!left) {
        log::standardOutput("finished with error description not fetched: the step's time is over");
        finishRouterDiscovery();
        return;
    }
    isServiceFound_ = true;
    HttpRequest request;
    request.url = url->text();
    request.timeout = left;
    request.requireBody = true;
    request.followRedirects = false;
    request.maxBodyBytes = kMaxDescriptionBytes;
    send(std::move(request), [this, described = *url](const HttpResult& result) {
        handleDescription(described, result);
    });
}

void SSDPClientService::handleDescription(const LanUrl& url, const HttpResult& result) {
    if (result.error) {
        log::standardOutput("finished with error " + result.error->message);
        finishRouterDiscovery();
        return;
    }
    if (!result.body || result.body->empty()) {
        // The log text is quoted as the scan has always written it, misspelling included.
        log::standardOutput("cant get ssdp root device data");
        finishRouterDiscovery();
        return;
    }
    auto decoded = decodeSSDPDeviceRoot(*result.body);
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
    askWanAddress(url, findWanConnectionService(*result.body));
}

void SSDPClientService::askWanAddress(const LanUrl& description, const WanDescription& wan) {
    if (!wan.service) {
        log::standardOutput("WAN address: the router's description offers no WAN connection");
        finishRouterDiscovery();
        return;
    }
    // A URLBase must itself be on the router, like everything the description names.
    LanUrl base = description;
    if (wan.urlBase && !wan.urlBase->empty()) {
        auto parsed = lanUrlOn(*wan.urlBase, description.host);
        if (!parsed) {
            log::standardOutput("WAN address not asked: URLBase " + parsed.error());
            finishRouterDiscovery();
            return;
        }
        base = *parsed;
    }
    auto resolved = resolveLanReference(base, wan.service->controlUrl);
    auto control = resolved ? lanUrlOn(*resolved, description.host)
                            : Expected<LanUrl, std::string>(unexpected(std::string("no URL")));
    if (!control) {
        log::standardOutput("WAN address not asked: control URL " + control.error());
        finishRouterDiscovery();
        return;
    }
    auto left = timeLeft();
    if (!left) {
        log::standardOutput("WAN address not asked: the step's time is over");
        finishRouterDiscovery();
        return;
    }
    HttpRequest request;
    request.url = control->text();
    request.method = HttpMethod::post;
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPAction", externalIPAddressAction(wan.service->serviceType)}};
    request.body = externalIPAddressRequest(wan.service->serviceType);
    request.timeout = left;
    request.followRedirects = false;
    request.maxBodyBytes = kMaxDescriptionBytes;
    send(std::move(request), [this](const HttpResult& result) { handleWanAddress(result); });
}

void SSDPClientService::handleWanAddress(const HttpResult& result) {
    if (result.error) {
        log::standardOutput("WAN address: " + result.error->message);
    } else if (auto address = decodeExternalIPAddress(result.body.value_or(""))) {
        router_.wanAddress = address;
        log::standardOutput("WAN address: " + *address);
    } else {
        log::standardOutput("WAN address: the router gave none (HTTP " +
                            std::to_string(result.response ? result.response->statusCode : 0) +
                            ")");
    }
    finishRouterDiscovery();
}

void SSDPClientService::finishRouterDiscovery() {
    bool wasFinished = hasFinished_;
    hasFinished_ = true;
    if (wasFinished)
        return;
    if (stopped_) {
        router_ = {};
    } else if (choice_.gateway()) {
        router_.address = choice_.gateway();
        router_.macAddress = MacFinder::ip2mac(*choice_.gateway(), interface_);
    }
    if (delegate_ != nullptr)
        delegate_->ssdpClientServiceDidFinish(router_);
}

}  // namespace halvane
