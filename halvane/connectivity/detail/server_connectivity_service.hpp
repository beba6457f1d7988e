#pragma once
// The connectivity step of a scan, in three stages: fetch every shipped server over HTTP (success
// means a 2xx answer), check the shipped ports on the router it is given (statuses taken a fixed
// time after the checks start), then resolve the deployment's two look-up targets and
// reverse-resolve what they gave. The delegate hears the end with every stage's records, once
// per run.
//
// Everything here runs on the main queue. stop() ends the run: nothing of a stopped run reaches
// the delegate afterwards.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "halvane/connectivity/detail/port.hpp"
#include "halvane/connectivity/detail/server.hpp"
#include "halvane/connectivity/server_connectivity_service_delegate.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class Timer;
class Resolver;

struct ServerConnectivityTiming {
    std::chrono::milliseconds requestTimeout{5000};   // per server fetch
    std::chrono::milliseconds portResultDelay{3000};  // from the port checks to their results
    std::chrono::milliseconds lookupTimeout{3000};    // per look-up and reverse look-up
};

// What the step is built with: the deployment's resources and names, and its timings.
struct ServerConnectivityOptions {
    std::string resourceDir;  // ConnectivityServers.plist and Ports.json
    std::vector<std::string> lookupTargets;
    std::string caBundle;  // extra CA certificates for the server fetches
    ServerConnectivityTiming timing;
};

class ServerConnectivityService : public Service<ServerConnectivityServiceDelegate> {
  public:
    using Timing = ServerConnectivityTiming;
    using Options = ServerConnectivityOptions;

    // Loads ConnectivityServers.plist and Ports.json from options.resourceDir. A list that
    // cannot be read stays empty (the reason is printed).
    explicit ServerConnectivityService(Options options = {});
    ~ServerConnectivityService() override;
    ServerConnectivityService(const ServerConnectivityService&) = delete;
    ServerConnectivityService& operator=(const ServerConnectivityService&) = delete;

    // Ports are checked on inputs.routerAddress, this scan's router; none without one.
    void start(const StepInputs& inputs) override;
    void stop() override;

    // Main queue only.
    const std::vector<Server>& serverList() const { return serverList_; }
    const std::vector<std::shared_ptr<Port>>& portList() const { return portList_; }
    const std::vector<DNSLookup>& dnsLookups() const { return dnsLookups_; }
    const std::vector<int>& finishedRequests() const { return finishedRequests_; }
    const std::string& resourceDir() const { return resourceDir_; }

  private:
    struct Run;

    void startOnMain(const StepInputs& inputs);
    void stopOnMain();
    bool isCurrent(const std::shared_ptr<Run>& run) const;
    void requestFinished(int index);
    void fetchStageFinished();
    void checkPorts(const std::string& host);
    void lookUpNames();
    void lookupFinished(std::vector<DNSLookup> records);
    void finish();

    Timing timing_;
    std::vector<Server> serverList_;
    std::vector<DNSLookup> dnsLookups_;
    std::vector<std::shared_ptr<Port>> portList_;
    std::vector<int> finishedRequests_;
    std::string resourceDir_;
    std::vector<std::string> lookupTargets_;
    std::shared_ptr<Run> run_;
    std::shared_ptr<Timer> portTimer_;
};

}  // namespace halvane
