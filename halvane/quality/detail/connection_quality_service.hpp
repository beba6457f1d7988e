#pragma once
// The connection-quality step of a scan. The host list comes from the backend's DNS
// configuration (or, failing that, from the deployment's fallback hosts), plus this scan's router
// when it is given one. Every host gets one HEAD probe; once all probes are done, every
// reachable host is pinged. When every host is done (pinged, or not pinged because its probe
// failed), or the watchdog fires first, the delegate hears the end with one QualityResult per done
// host, once per run. A host whose engine cannot open
// an ICMP socket is logged and reported once per run through the failure handler.
//
// The service's state lives on the main queue; start() and stop() may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/clients/network_layer.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/quality/connection_quality_service_delegate.hpp"
#include "halvane/quality/detail/quality_host.hpp"

namespace halvane {

class Timer;

// A host measured when the backend's DNS configuration gives none.
struct FallbackHost {
    std::string name;
    std::string host;
    std::string scheme;  // "https" or "http"
};

// What the step is built with.
struct ConnectionQualityOptions {
    std::vector<FallbackHost> fallbackHosts;  // the deployment's; made into hosts once
    std::string caBundle;  // extra CA certificates for the probes and the configuration request
    double overallTimeout = 90.0;  // seconds: the watchdog
    // Given to every host of a run before its probe.
    std::int64_t numberOfPacketsToSend = 30;
    double sendInterval = 1.0;  // seconds
    double probeTimeout = 8.0;  // seconds
};

class ConnectionQualityService : public Service<ConnectionQualityServiceDelegate> {
  public:
    using HostList = std::vector<std::shared_ptr<QualityHost>>;
    using Options = ConnectionQualityOptions;

    explicit ConnectionQualityService(Options options = {});
    ~ConnectionQualityService() override;
    ConnectionQualityService(const ConnectionQualityService&) = delete;
    ConnectionQualityService& operator=(const ConnectionQualityService&) = delete;

    // The router (inputs.routerAddress) joins the hosts as "Others"; the DNS configuration comes
    // from inputs.apiBaseUrl with inputs.apiKey (none without a key: the fallback hosts).
    void start(const StepInputs& inputs) override;
    // Abandons the run: nothing is stored and the delegate hears nothing, neither now nor later.
    void stop() override;

    // The hosts of a dns-config answer: every entry of the "data" list with texts for
    // "dns_name" and "dns_ip", scheme "https", in list order. Anything unusable gives none.
    static HostList parseDNSConfig(const std::optional<std::string>& body,
                                   const std::string& caBundle = {});

    const Options& options() const { return options_; }
    // Main queue only: the run's state, for inspection.
    const HostList& fallbackHosts() const { return fallbackHosts_; }
    const HostList& hostsToScan() const { return hostsToScan_; }
    const HostList& finishedHosts() const { return finishedHosts_; }
    const HostList& finishedPings() const { return finishedPings_; }
    bool hasWatchdog() const { return watchdog_ != nullptr; }

  private:
    void startOnMain(const StepInputs& inputs);
    void stopOnMain();
    void useHosts(HostList list);
    void prepareHostsToScan();
    void checkHosts();
    void hostDidFinishCheck(const std::shared_ptr<QualityHost>& host);
    void startPings();
    void hostDidFinishPing(const std::shared_ptr<QualityHost>& host);
    void finish();
    void endHosts();

    // Counts runs: answers that belong to an earlier run are dropped.
    const Options options_;
    NetworkLayer network_;
    // Main queue only.
    HostList fallbackHosts_;
    HostList hosts_;
    HostList hostsToScan_;
    HostList finishedHosts_;
    HostList finishedPings_;
    bool isStoped_ = false;
    std::shared_ptr<Timer> watchdog_;
    bool didFinish_ = false;
    std::uint64_t run_ = 0;
    std::optional<std::string> router_;   // this run's
    bool socketFailureReported_ = false;  // once per run
    // Callbacks reach the service only while this lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
