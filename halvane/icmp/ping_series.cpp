#include "halvane/icmp/detail/ping_series.hpp"

#include <utility>

#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {

std::shared_ptr<PingSeries> PingSeries::create(std::string host, Options options,
                                               std::weak_ptr<PingSeriesObserver> observer) {
    std::shared_ptr<PingSeries> series(
        new PingSeries(std::move(host), std::move(options), std::move(observer)));
    series->engine_->setDelegate(std::weak_ptr<NewSimplePingDelegate>(series));
    return series;
}

PingSeries::PingSeries(std::string host, Options options,
                       std::weak_ptr<PingSeriesObserver> observer)
    : options_(std::move(options)),
      observer_(std::move(observer)),
      engine_(std::make_unique<NewSimplePing>(std::move(host))) {
    engine_->setAddressStyle(options_.addressStyle);
    missingCount = options_.count;
}

PingSeries::~PingSeries() {
    if (sendTimer_)
        sendTimer_->invalidate();
    engine_->stop();
    // An owner that lets go of the series in one of its reports does so inside the engine's own
    // report: the engine must outlive that report, so it goes afterwards.
    MainQueue::post([engine = std::shared_ptr<NewSimplePing>(std::move(engine_))] {});
}

void PingSeries::start() {
    engineStarted_ = false;
    engine_->start();
}

void PingSeries::sendPing() {
    if (sendTimer_)
        engine_->sendPingWithData(std::nullopt);
}

void PingSeries::stop() {
    engine_->stop();
    if (sendTimer_)
        sendTimer_->invalidate();
    sendTimer_.reset();
}

void PingSeries::end() {
    auto keep = shared_from_this();
    stop();
    if (auto observer = observer_.lock())
        observer->pingSeriesDidEnd(*this);
}

PingSeries::TimePoint PingSeries::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

std::vector<std::chrono::nanoseconds> PingSeries::roundTrips() const {
    std::vector<std::chrono::nanoseconds> times;
    times.reserve(replies.size());
    for (const PingReply& reply : replies)
        times.push_back(reply.roundTrip());
    return times;
}

void PingSeries::newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress&) {
    engineStarted_ = true;
    std::weak_ptr<PingSeries> weak = weak_from_this();
    MainQueue::post([weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
    sendTimer_ = Timer::scheduled(options_.interval, true, [weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
}

void PingSeries::newSimplePingDidFailWithError(NewSimplePing&, const Error& error) {
    auto keep = shared_from_this();
    if (auto observer = observer_.lock())
        observer->pingSeriesDidFail(*this, error, engineStarted_);
    end();
}

void PingSeries::newSimplePingDidSendPacketSequenceNumber(NewSimplePing&,
                                                          const std::vector<std::uint8_t>&,
                                                          std::uint16_t sequenceNumber) {
    auto keep = shared_from_this();
    const bool counted = sentCount < options_.count;
    if (auto observer = observer_.lock())
        observer->pingSeriesDidSend(*this, sequenceNumber, counted);
    if (!counted) {
        // The request just reported is on the wire, but its reply will not be counted.
        end();
        return;
    }
    ++sentCount;
    latestSend_ = now();
}

void PingSeries::newSimplePingDidFailToSendPacketSequenceNumberError(
    NewSimplePing&, const std::vector<std::uint8_t>&, std::uint16_t, const Error& error) {
    auto keep = shared_from_this();
    auto observer = observer_.lock();
    if (!observer || observer->pingSeriesShouldEndAfterSendError(*this, error))
        end();
}

void PingSeries::newSimplePingDidReceivePingResponsePacketSequenceNumber(
    NewSimplePing& from, const std::vector<std::uint8_t>& packet, std::uint16_t sequenceNumber) {
    auto keep = shared_from_this();
    if (auto observer = observer_.lock())
        observer->pingSeriesDidReceive(*this, sequenceNumber, packet.size());
    if (!latestSend_)
        return;
    auto reply = timed(sequenceNumber, from.sendTimeForSequenceNumber(sequenceNumber), *latestSend_,
                       from.lastReceiveTime(), now());
    if (missingCount >= 1)
        --missingCount;
    if (reply)
        replies.push_back(*reply);
}

std::optional<PingReply> PingSeries::timed(std::uint16_t sequenceNumber,
                                           std::optional<TimePoint> ownSend, TimePoint latestSend,
                                           std::optional<TimePoint> received, TimePoint now) {
    // Timing a reply from the most recent send would make every reply that comes after the next
    // request went out look faster than it was, by up to the interval.
    PingReply reply{sequenceNumber, ownSend.value_or(latestSend), received.value_or(now)};
    // The wall clock stepped back between the send and the receive: the reply came, but how long
    // it took is unknown.
    if (reply.receivedAt < reply.sentAt)
        return std::nullopt;
    return reply;
}

void PingSeries::newSimplePingDidReceiveUnexpectedPacket(NewSimplePing&,
                                                         const std::vector<std::uint8_t>& packet) {
    auto keep = shared_from_this();
    auto observer = observer_.lock();
    if (observer && observer->pingSeriesShouldEndAfterUnexpectedPacket(*this, packet))
        end();
}

}  // namespace halvane
