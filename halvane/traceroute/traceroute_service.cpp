#include "halvane/traceroute/traceroute_service.hpp"

#include <chrono>

#include "halvane/platform/deployment.hpp"
#include "halvane/platform/dispatch.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/report_store.hpp"

namespace halvane {
namespace {

// Engines resolve their destination when started, which blocks. They are started here, in
// destination order, rather than on the main queue, whose timers (the scan's clock among them)
// would stand still for as long as a slow resolver takes.
SerialQueue& startQueue() {
    static SerialQueue* queue = new SerialQueue("traceroute_start_queue");
    return *queue;
}

}  // namespace

// The engines' delegate: hands every report over to the main queue, in the order the trace
// queue made them, for as long as the service lives.
class TracerouteService::TracerListener : public PhoneTraceRouteDelegate {
  public:
    TracerListener(TracerouteService* service, std::weak_ptr<bool> alive)
        : service_(service), alive_(std::move(alive)) {}

    void tracerouteWithUCTraceRouteTracertResult(PhoneTraceRoute& tracer,
                                                 const PTracerRouteResModel& result) override {
        // The engine is held until the report is handled, so its address names no other engine.
        MainQueue::post(
            [service = service_, alive = alive_, tracer = tracer.shared_from_this(), result] {
                if (alive.lock())
                    service->hopReported(tracer.get(), result);
            });
    }

    void tracerouteFinishedWithUCTraceRoute(PhoneTraceRoute& tracer) override {
        MainQueue::post([service = service_, alive = alive_, tracer = tracer.shared_from_this()] {
            if (alive.lock())
                service->traceEnded(tracer.get());
        });
    }

  private:
    TracerouteService* service_;
    std::weak_ptr<bool> alive_;
};

TracerouteService::TracerouteService() : TracerouteService(TracerFactory()) {}

TracerouteService::TracerouteService(TracerFactory makeTracer)
    : destinations(Deployment::current().tracerouteDestinations),
      makeTracer_(std::move(makeTracer)),
      listener_(std::make_shared<TracerListener>(this, alive_)) {}

TracerouteService::~TracerouteService() {
    MainQueue::sync([this] {
        stopOnMain();
        alive_.reset();
    });
}

void TracerouteService::start() {
    MainQueue::sync([this] { startOnMain(); });
}

void TracerouteService::stop() {
    MainQueue::sync([this] { stopOnMain(); });
}

void TracerouteService::startOnMain() {
    if (!mayStart(ServiceType::traceroute))
        return;
    const auto& finished = checkList();
    if (auto it = finished.find(ServiceType::traceroute); it != finished.end() && it->second)
        return;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    didFinish_ = false;
    socketFailureReported_ = false;
    tracers_.clear();
    hostsByTracer_.clear();
    hopsByTracer_.clear();
    result_.clear();
    pending_ = static_cast<int>(destinations.size());

    std::vector<std::pair<std::shared_ptr<PhoneTraceRoute>, std::string>> toStart;
    for (const std::string& destination : destinations) {
        auto tracer = makeTracer_ ? makeTracer_(destination) : PhoneTraceRoute::init();
        tracer->delegate = listener_;
        hostsByTracer_[tracer.get()] = destination;
        hopsByTracer_[tracer.get()] = {};
        tracers_.push_back(tracer);
        toStart.emplace_back(std::move(tracer), destination);
    }
    startQueue().async([toStart = std::move(toStart)] {
        for (const auto& [tracer, destination] : toStart) {
            // One stopped before its turn would only resolve its name for nothing.
            if (tracer->isTracert())
                tracer->startTracerouteHost(destination);
        }
    });

    if (pending_ == 0) {
        // Nothing to trace: the run is over, not after the watchdog but now.
        std::weak_ptr<bool> alive = alive_;
        MainQueue::post([this, alive] {
            if (alive.lock())
                finish(false);
        });
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    watchdog_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(overallTimeout)),
                                 false, [this, alive] {
                                     if (alive.lock())
                                         finish(true);
                                 });
}

void TracerouteService::stopOnMain() {
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    for (const auto& tracer : tracers_)
        tracer->stopTracert();
    // Engines in the middle of a probe still end with a report; it belongs to a stopped run.
    didFinish_ = true;
}

void TracerouteService::hopReported(const PhoneTraceRoute* tracer,
                                    const PTracerRouteResModel& record) {
    auto hops = hopsByTracer_.find(tracer);
    if (hops == hopsByTracer_.end() || !record.ip)
        return;  // another run's engine, or a silent hop
    hops->second.set(*record.ip, hopMilliseconds(record));
}

void TracerouteService::traceEnded(const PhoneTraceRoute* tracer) {
    auto host = hostsByTracer_.find(tracer);
    if (host == hostsByTracer_.end())
        return;
    if (auto error = tracer->socketError(); error && !socketFailureReported_) {
        // Every engine of the run meets the same refusal: say it once.
        socketFailureReported_ = true;
        const std::string text = describeIcmpOpenFailure(*error);
        log::standardOutput("traceroute: " + text);
        reportFailure(Error::posix(*error), text);
    }
    const HopMap& hops = hopsByTracer_[tracer];
    if (!hops.empty()) {
        TracerouteResult entry;
        entry.hops = hops;
        entry.destination = host->second;
        result_.push_back(std::move(entry));
    }
    if (--pending_ == 0)
        finish(false);
}

void TracerouteService::finish(bool timedOut) {
    if (didFinish_)
        return;
    didFinish_ = true;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    if (timedOut) {
        for (const auto& tracer : tracers_)
            tracer->stopTracert();
    }
    if (delegate_ != nullptr) {
        addTracerouteResults(currentReport(), result_);
        delegate_->tracerouteServiceDidFinish();
    }
}

}  // namespace halvane
