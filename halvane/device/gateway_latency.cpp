#include "halvane/device/gateway_latency.hpp"

#include <algorithm>
#include <cmath>

#include "halvane/icmp/detail/ping_series.hpp"
#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

double milliseconds(std::chrono::nanoseconds value) {
    // Microseconds, as the server's figures are kept.
    return std::round(static_cast<double>(value.count()) / 1000.0) / 1000.0;
}

}  // namespace

void LoadPhases::mark(Ndt7TestKind kind, bool running, TimePoint at) {
    auto& start = kind == Ndt7TestKind::download ? downloadStart : uploadStart;
    auto& end = kind == Ndt7TestKind::download ? downloadEnd : uploadEnd;
    if (running) {
        start = at;
        end.reset();
    } else if (start) {
        end = at;
    }
}

LoadPhase loadPhaseAt(const LoadPhases& phases, LoadPhases::TimePoint sentAt) {
    auto within = [sentAt](const auto& start, const auto& end) {
        return start && sentAt >= *start && (!end || sentAt < *end);
    };
    if (within(phases.downloadStart, phases.downloadEnd))
        return LoadPhase::download;
    if (within(phases.uploadStart, phases.uploadEnd))
        return LoadPhase::upload;
    auto first = phases.downloadStart ? phases.downloadStart : phases.uploadStart;
    if (phases.downloadStart && phases.uploadStart)
        first = std::min(*phases.downloadStart, *phases.uploadStart);
    if (!first || sentAt < *first)
        return LoadPhase::idle;
    return LoadPhase::between;
}

GatewayLatency gatewayLatencyOf(const std::vector<GatewayReply>& replies,
                                const LoadPhases& phases) {
    std::optional<double> idle;
    std::vector<double> download;
    std::vector<double> upload;
    for (const auto& reply : replies) {
        const double ms = milliseconds(reply.roundTrip);
        switch (loadPhaseAt(phases, reply.sentAt)) {
            case LoadPhase::idle:
                idle = std::min(idle.value_or(ms), ms);
                break;
            case LoadPhase::download:
                download.push_back(ms);
                break;
            case LoadPhase::upload:
                upload.push_back(ms);
                break;
            case LoadPhase::between:
                break;
        }
    }
    return {idle, summarizeLatency(std::move(download)), summarizeLatency(std::move(upload))};
}

std::optional<std::string> ipv4DefaultGateway() {
    auto route = RouteTable::ipv4DefaultRoute();
    return route ? route->gateway : std::nullopt;
}

struct GatewayLatencyProbe::State : PingSeriesObserver,
                                    std::enable_shared_from_this<GatewayLatencyProbe::State> {
    std::string gateway;
    Options options;
    std::shared_ptr<PingSeries> series;
    std::shared_ptr<Timer> idleTimer;
    Ready ready;
    LoadPhases phases;
    std::optional<Error> failure;

    void beginTest() {
        if (idleTimer)
            idleTimer->invalidate();
        idleTimer.reset();
        if (auto call = std::exchange(ready, nullptr))
            call();
    }

    // Later on the main queue: never from inside start() or one of the engine's reports.
    void beginTestSoon() {
        std::weak_ptr<State> weak = weak_from_this();
        MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->beginTest();
        });
    }

    void pingSeriesDidReceive(PingSeries& s, std::uint16_t, std::size_t) override {
        // The series keeps the reply right after this call.
        if (ready && s.replies.size() + 1 >= options.idleReplies)
            beginTestSoon();
    }
    void pingSeriesDidFail(PingSeries&, const Error& error, bool started) override {
        if (!started)
            failure = error;
    }
    bool pingSeriesShouldEndAfterSendError(PingSeries&, const Error&) override {
        // A send that fails under load (a full buffer) is one lost sample, not the end.
        return false;
    }
    void pingSeriesDidEnd(PingSeries&) override { beginTestSoon(); }
};

GatewayLatencyProbe::GatewayLatencyProbe(std::string gateway, Options options)
    : state_(std::make_shared<State>()) {
    state_->gateway = std::move(gateway);
    state_->options = options;
}

GatewayLatencyProbe::~GatewayLatencyProbe() {
    finish();
}

void GatewayLatencyProbe::start(Ready ready) {
    state_->ready = std::move(ready);
    PingSeries::Options series;
    series.count = state_->options.maxRequests;
    series.interval = state_->options.interval;
    series.addressStyle = NewSimplePingAddressStyleICMPv4;
    state_->series = PingSeries::create(state_->gateway, series, state_);
    std::weak_ptr<State> weak = state_;
    state_->idleTimer = Timer::scheduled(state_->options.idleWait, false, [weak] {
        if (auto self = weak.lock())
            self->beginTest();
    });
    state_->series->start();
}

void GatewayLatencyProbe::mark(Ndt7TestKind kind, bool running) {
    state_->phases.mark(kind, running, std::chrono::system_clock::now());
}

GatewayLatency GatewayLatencyProbe::finish() {
    if (state_->idleTimer)
        state_->idleTimer->invalidate();
    state_->idleTimer.reset();
    state_->ready = nullptr;
    if (!state_->series)
        return {};
    state_->series->stop();
    std::vector<GatewayReply> replies;
    for (const auto& reply : state_->series->replies)
        replies.push_back({reply.sentAt, reply.roundTrip()});
    return gatewayLatencyOf(replies, state_->phases);
}

const std::string& GatewayLatencyProbe::gateway() const {
    return state_->gateway;
}

const std::optional<Error>& GatewayLatencyProbe::failure() const {
    return state_->failure;
}

}  // namespace halvane
