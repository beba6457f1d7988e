#pragma once
// The traceroute step of a scan: one PhoneTraceRoute per destination. The names are resolved
// first, all at once (each bounded by the resolver's time-out); then the engines are started
// with their addresses, run one after another on the trace queue, and the watchdog is armed.
// Each answering hop's times are kept per engine under the address that answered; a trace that
// ends with at least one such hop becomes a TracerouteResult. Every router that answers has its
// reverse name looked up at once, beside the traces, so that the names cost the run little. When
// every engine has ended, or the watchdog fires first, the delegate hears the end with one Trace
// per result, once per run.
//
// The service's state lives on the main queue: engine reports are posted there from the trace
// queue, and the watchdog fires there. start() and stop() may be called from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/platform/service.hpp"
#include "halvane/traceroute/detail/traceroute_result.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"
#include "halvane/traceroute/traceroute_service_delegate.hpp"

namespace halvane {

class Timer;
class ReverseLookup;

// What the step is built with.
struct TracerouteOptions {
    std::vector<std::string> destinations;  // the deployment's
    double overallTimeout = 20.0;  // seconds: the watchdog, from the end of name resolution
    std::chrono::milliseconds resolveTimeout{3000};  // per destination name
    // Each router's own reverse name is looked up while the traces go on, a few at a time, each
    // for at most this long. The run waits for the last ones only until the watchdog.
    std::chrono::milliseconds hopNameTimeout{1000};
    std::size_t hopNameLookupsAtOnce = 8;
};

class TracerouteService : public Service<TracerouteServiceDelegate> {
  public:
    using Options = TracerouteOptions;

    // Makes the engine for one destination; tests hand in engines with shorter time-outs or
    // scripted sockets. The service sets its delegate and starts it.
    using TracerFactory =
        std::function<std::shared_ptr<PhoneTraceRoute>(const std::string& destination)>;

    explicit TracerouteService(Options options = {}, TracerFactory makeTracer = {});
    ~TracerouteService() override;
    TracerouteService(const TracerouteService&) = delete;
    TracerouteService& operator=(const TracerouteService&) = delete;

    void start(const StepInputs& inputs) override;
    // Stops the watchdog and every engine; nothing of the stopped run is reported afterwards.
    void stop() override;

    const Options& options() const { return options_; }
    // Main queue only.
    const std::vector<TracerouteResult>& result() const { return result_; }
    const std::vector<std::shared_ptr<PhoneTraceRoute>>& tracers() const { return tracers_; }
    int pending() const { return pending_; }
    bool didFinish() const { return didFinish_; }

  private:
    class TracerListener;

    const Options options_;

    struct Resolution;

    void startOnMain();
    void stopOnMain();
    void resolveDestinations();
    void destinationResolved(std::size_t index, const std::optional<std::string>& address);
    void resolutionEnded();
    void hopReported(const PhoneTraceRoute* tracer, const PTracerRouteResModel& record);
    void traceEnded(const PhoneTraceRoute* tracer);
    void finish(bool timedOut);
    void deliver();
    void lookUpHopName(const std::string& address);
    void startHopNameLookups();
    void hopNameFound(std::uint64_t run, const std::string& address, const std::string& name);
    void cancelHopNameLookups();

    TracerFactory makeTracer_;
    std::vector<std::shared_ptr<PhoneTraceRoute>> tracers_;
    std::map<const PhoneTraceRoute*, std::string> hostsByTracer_;
    std::map<const PhoneTraceRoute*, HopMap> hopsByTracer_;
    int pending_ = 0;
    std::shared_ptr<Timer> watchdog_;
    std::shared_ptr<Resolution> resolution_;  // while the names of a run are being resolved
    bool didFinish_ = false;
    // The run's end waits for the hop names still being looked up (not beyond the watchdog).
    bool awaitingHopNames_ = false;
    std::uint64_t run_ = 0;  // which run a name look-up belongs to
    std::map<std::string, std::optional<std::string>> hopNames_;  // asked: name, once known
    std::vector<std::string> hopNamesToAsk_;                      // waiting for a free slot
    std::map<std::string, std::shared_ptr<ReverseLookup>> hopNameLookups_;  // in flight
    bool socketFailureReported_ = false;                                    // once per run
    std::vector<TracerouteResult> result_;
    // Reports posted from the trace queue reach the service only while this lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<TracerListener> listener_;
};

}  // namespace halvane
