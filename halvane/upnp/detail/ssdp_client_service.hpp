#pragma once
// The scan's router-discovery step. The router is the IPv4 default gateway of the scanned
// interface (RouterChoice); one SSDP search for "ssdp:all" looks for the gateway's own answer,
// whose description (fetched only from the gateway's address) gives the UPnP fields and, where
// it offers a WANIPConnection or WANPPPConnection service, the WAN address. The search ends as
// soon as the gateway has answered, else after its duration; what follows it (description,
// WAN address) gets at most the same time again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "halvane/clients/http_client.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/upnp/detail/router_choice.hpp"
#include "halvane/upnp/detail/wan_address.hpp"
#include "halvane/upnp/lan_url.hpp"
#include "halvane/upnp/ssdp_client_service_delegate.hpp"
#include "halvane/upnp/ssdp_discovery.hpp"

namespace halvane {

// Lives on the main queue: create, start, stop and destroy it there. The discovery's calls from
// its own threads are handed over to the main queue, so this service's state is touched there
// only, and the delegate hears of the end there, once per start, with what was found.
class SSDPClientService : public Service<SSDPClientServiceDelegate>, private SSDPDiscoveryDelegate {
  public:
    // wifiInterface: the interface the search goes out on and whose default gateway is the
    // router (empty: by route); caBundle: extra CA certificates for the description request.
    // Both the deployment's.
    explicit SSDPClientService(const std::string& wifiInterface = {}, std::string caBundle = {});
    ~SSDPClientService() override;

    // The step ends once the router's description and WAN address have been read (or could
    // not be).
    void start(const StepInputs& inputs) override;
    // Ends the search; the end is reported now unless it already was.
    void stop() override;

    // The search itself; tests point it at a responder of their own.
    SSDPDiscovery& client() { return client_; }
    // How long the search waits for answers (10 seconds), and what follows it at most; tests
    // shorten it.
    void setSearchDuration(double seconds) { searchDuration_ = seconds; }
    // Where the default gateway comes from, read at each start; by default the kernel's IPv4
    // default route of the interface. Tests name one; nothing is then sent to it to learn its
    // MAC address.
    using GatewayLookup = std::function<std::optional<std::string>()>;
    void setGatewayLookup(GatewayLookup lookup) { gatewayLookup_ = std::move(lookup); }
    // The gateway's description was asked for in some run.
    bool isServiceFound() const { return isServiceFound_; }

  private:
    void discoveryDidStart(SSDPDiscovery& discovery) override;
    void discoveryDidFindService(SSDPDiscovery& discovery, const SSDPService& service) override;
    void discoveryDidFailWithError(SSDPDiscovery& discovery, const std::error_code& error) override;
    void discoveryDidFinish(SSDPDiscovery& discovery) override;

    std::optional<std::string> defaultGateway() const;
    void answerHeard(const SSDPService& service);
    void searchEnded();
    void describeGateway(const SSDPService& answer);
    void handleDescription(const LanUrl& url, const HttpResult& result);
    void askWanAddress(const LanUrl& description, const WanDescription& wan);
    void handleWanAddress(const HttpResult& result);
    // The time left for the requests after the search; none once it has run out.
    std::optional<std::chrono::milliseconds> timeLeft() const;
    void finishRouterDiscovery();
    // Which run of which service a piece of work belongs to: work that arrives after the
    // service is gone, or after a later start, is dropped.
    struct RunToken {
        std::weak_ptr<char> alive;
        std::uint64_t run;
    };
    RunToken token() const;
    // Only once token.alive has been seen unexpired.
    bool isCurrent(const RunToken& token) const;
    // Runs fn on the main queue (in place when already there) unless this service is gone or a
    // later start has begun another run by then.
    void onMain(std::function<void()> fn);
    // Sends `request` with this run's guard; `handle` runs on the main queue.
    void send(HttpRequest request, std::function<void(const HttpResult&)> handle);

    std::string interface_;
    HttpSession session_;
    double searchDuration_ = 10.0;
    GatewayLookup gatewayLookup_;
    RouterChoice choice_;                             // main queue only, like the flags below
    std::chrono::steady_clock::time_point deadline_;  // of the requests after the search
    RouterFound router_;                              // this run's
    bool stopped_ = false;                            // stop() ended the run: no router is taken
    bool isServiceFound_ = false;
    bool hasFinished_ = false;
    std::atomic<std::uint64_t> run_{0};  // read by the discovery's threads
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    SSDPDiscovery client_;  // last: destroyed first, so no discovery call outlives the rest
};

}  // namespace halvane
