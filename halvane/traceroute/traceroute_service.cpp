#include "halvane/traceroute/detail/traceroute_service.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "halvane/dns/detail/resolver.hpp"
#include "halvane/dns/detail/resolver_queue.hpp"
#include "halvane/dns/detail/reverse_lookup.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

bool isIPv4Literal(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

// The names of one run being resolved: every destination's first IPv4 address, or none.
struct TracerouteService::Resolution {
    std::vector<std::optional<std::string>> addresses;
    std::size_t left = 0;
    std::vector<std::shared_ptr<Resolver>> resolvers;
};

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

TracerouteService::TracerouteService(Options options, TracerFactory makeTracer)
    : options_(std::move(options)),
      makeTracer_(std::move(makeTracer)),
      listener_(std::make_shared<TracerListener>(this, alive_)) {}

TracerouteService::~TracerouteService() {
    MainQueue::sync([this] {
        stopOnMain();
        alive_.reset();
    });
}

void TracerouteService::start(const StepInputs&) {
    MainQueue::sync([this] { startOnMain(); });
}

void TracerouteService::stop() {
    MainQueue::sync([this] { stopOnMain(); });
}

void TracerouteService::startOnMain() {
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    didFinish_ = false;
    socketFailureReported_ = false;
    cancelHopNameLookups();
    hopNames_.clear();
    ++run_;
    tracers_.clear();
    hostsByTracer_.clear();
    hopsByTracer_.clear();
    result_.clear();
    pending_ = static_cast<int>(options_.destinations.size());

    for (const std::string& destination : options_.destinations) {
        auto tracer = makeTracer_ ? makeTracer_(destination) : PhoneTraceRoute::init();
        tracer->delegate = listener_;
        hostsByTracer_[tracer.get()] = destination;
        hopsByTracer_[tracer.get()] = {};
        tracers_.push_back(tracer);
    }

    if (pending_ == 0) {
        // Nothing to trace: the run is over, not after the watchdog but now.
        std::weak_ptr<bool> alive = alive_;
        MainQueue::post([this, alive] {
            if (alive.lock())
                finish(false);
        });
        return;
    }
    resolveDestinations();
}

// Every name at once, each bounded by the resolver's time-out: a slow DNS server costs the run
// that time once, not once per name, and none of it comes out of the tracing time.
void TracerouteService::resolveDestinations() {
    if (resolution_) {
        for (const auto& resolver : resolution_->resolvers)
            resolver->stop();
    }
    resolution_ = std::make_shared<Resolution>();
    resolution_->addresses.resize(options_.destinations.size());
    resolution_->left = options_.destinations.size();
    std::weak_ptr<Resolution> weak = resolution_;
    std::weak_ptr<bool> alive = alive_;
    std::vector<std::shared_ptr<Resolver>> toStart;
    for (std::size_t i = 0; i < options_.destinations.size(); ++i) {
        if (isIPv4Literal(options_.destinations[i])) {
            resolution_->addresses[i] = options_.destinations[i];
            resolution_->left -= 1;
            continue;
        }
        // Handed to the main queue, where the run decides whether it still wants the answer.
        auto deliver = [this, alive, weak, i](std::optional<std::string> address) {
            MainQueue::post([this, alive, weak, i, address = std::move(address)] {
                auto resolution = weak.lock();
                if (alive.lock() && resolution && resolution == resolution_)
                    destinationResolved(i, address);
            });
        };
        auto resolver = Resolver::create(
            options_.destinations[i], ResolveType::ipv4, true,
            [deliver](std::shared_ptr<Resolver> answered, std::optional<std::int32_t>) {
                std::optional<std::string> address;
                if (answered && !answered->ipv4Result().empty())
                    address = answered->ipv4Result().front();
                deliver(std::move(address));
            });
        resolver->setTimeout(options_.resolveTimeout);
        resolution_->resolvers.push_back(resolver);
        // One that cannot start never completes: it counts as a name without an address.
        ResolverQueue::shared().async([resolver, deliver] {
            if (!resolver->start())
                deliver(std::nullopt);
        });
    }
    if (resolution_->left == 0)
        resolutionEnded();
}

void TracerouteService::destinationResolved(std::size_t index,
                                            const std::optional<std::string>& address) {
    resolution_->addresses[index] = address;
    if (--resolution_->left == 0)
        resolutionEnded();
}

void TracerouteService::resolutionEnded() {
    auto resolution = std::move(resolution_);
    resolution_.reset();
    // Engines are handed their address, so starting them looks nothing up. One whose name did
    // not resolve never starts: it has ended, without a result.
    std::vector<const PhoneTraceRoute*> unresolved;
    for (std::size_t i = 0; i < tracers_.size(); ++i) {
        const auto& address = resolution->addresses[i];
        if (address) {
            tracers_[i]->startTracerouteHost(*address);
        } else {
            tracers_[i]->stopTracert();
            unresolved.push_back(tracers_[i].get());
        }
    }
    // The tracing time starts now, whatever the names cost.
    std::weak_ptr<bool> alive = alive_;
    watchdog_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(options_.overallTimeout)),
                                 false, [this, alive] {
                                     if (alive.lock())
                                         finish(true);
                                 });
    for (const PhoneTraceRoute* tracer : unresolved)
        traceEnded(tracer);
}

void TracerouteService::stopOnMain() {
    if (resolution_) {
        for (const auto& resolver : resolution_->resolvers)
            resolver->stop();
        resolution_.reset();  // answers still on their way find another run, or none
    }
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    for (const auto& tracer : tracers_)
        tracer->stopTracert();
    cancelHopNameLookups();
    // Engines in the middle of a probe still end with a report; it belongs to a stopped run.
    didFinish_ = true;
}

void TracerouteService::hopReported(const PhoneTraceRoute* tracer,
                                    const PTracerRouteResModel& record) {
    auto hops = hopsByTracer_.find(tracer);
    if (hops == hopsByTracer_.end() || !record.ip)
        return;  // another run's engine, or a silent hop
    hops->second.set(*record.ip, hopMilliseconds(record), hopProbeMilliseconds(record));
    if (!didFinish_)
        lookUpHopName(*record.ip);
}

void TracerouteService::lookUpHopName(const std::string& address) {
    if (hopNames_.contains(address))
        return;  // asked already, by this trace or another
    hopNames_[address] = std::nullopt;
    hopNamesToAsk_.push_back(address);
    startHopNameLookups();
}

void TracerouteService::startHopNameLookups() {
    std::weak_ptr<bool> alive = alive_;
    while (hopNameLookups_.size() < std::max<std::size_t>(1, options_.hopNameLookupsAtOnce) &&
           !hopNamesToAsk_.empty()) {
        const std::string address = hopNamesToAsk_.front();
        hopNamesToAsk_.erase(hopNamesToAsk_.begin());
        hopNameLookups_[address] = reverseLookup(
            address,
            [this, alive, run = run_, address](std::string name) {
                MainQueue::post([this, alive, run, address, name = std::move(name)] {
                    if (alive.lock())
                        hopNameFound(run, address, name);
                });
            },
            options_.hopNameTimeout);
    }
}

void TracerouteService::hopNameFound(std::uint64_t run, const std::string& address,
                                     const std::string& name) {
    if (run != run_ || hopNameLookups_.erase(address) == 0)
        return;  // another run's, or given up
    // Without a name the look-up answers with the address itself: no name to report.
    if (!name.empty() && name != address)
        hopNames_[address] = name;
    startHopNameLookups();
    if (awaitingHopNames_ && hopNameLookups_.empty() && hopNamesToAsk_.empty())
        deliver();
}

void TracerouteService::cancelHopNameLookups() {
    for (const auto& [address, lookup] : hopNameLookups_)
        lookup->cancel();
    hopNameLookups_.clear();
    hopNamesToAsk_.clear();
    awaitingHopNames_ = false;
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
    if (timedOut) {
        for (const auto& tracer : tracers_)
            tracer->stopTracert();
    } else if (!hopNameLookups_.empty() || !hopNamesToAsk_.empty()) {
        // Every trace has ended; the last routers' names come within their short time-out, and
        // the watchdog still bounds the whole.
        awaitingHopNames_ = true;
        return;
    }
    deliver();
}

void TracerouteService::deliver() {
    didFinish_ = true;
    if (watchdog_)
        watchdog_->invalidate();
    watchdog_.reset();
    cancelHopNameLookups();
    for (TracerouteResult& entry : result_) {
        for (const auto& [address, times] : entry.hops) {
            auto name = hopNames_.find(address);
            if (name != hopNames_.end() && name->second)
                entry.hopNames[address] = *name->second;
        }
    }
    if (delegate_ != nullptr)
        delegate_->tracerouteServiceDidFinish(tracesOf(result_));
}

}  // namespace halvane
