#include "tests/support/ping_recorder.hpp"

#include <algorithm>

namespace halvane::test {

std::vector<PingEvent> PingEventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t PingEventLog::count(PingEvent::Kind kind) const {
    return of(kind).size();
}

std::vector<PingEvent> PingEventLog::of(PingEvent::Kind kind) const {
    std::vector<PingEvent> out;
    for (const PingEvent& e : events()) {
        if (e.kind == kind)
            out.push_back(e);
    }
    return out;
}

bool PingEventLog::waitFor(const std::function<bool(const std::vector<PingEvent>&)>& condition,
                           std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return condition(events_); });
}

bool PingEventLog::waitForCount(PingEvent::Kind kind, std::size_t n,
                                std::chrono::milliseconds deadline) const {
    return waitFor(
        [&](const std::vector<PingEvent>& events) {
            return static_cast<std::size_t>(
                       std::count_if(events.begin(), events.end(),
                                     [&](const PingEvent& e) { return e.kind == kind; })) >= n;
        },
        deadline);
}

void PingEventLog::add(PingEvent event) {
    // Notify under the lock: a waiter that wakes may destroy the log at once.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

void NewSimplePingRecorder::record(NewSimplePing& p, PingEvent event) {
    // The hook first: a test that waits for the event then sees what the hook did.
    if (then)
        then(p, event);
    add(std::move(event));
}

void NewSimplePingRecorder::newSimplePingDidStartWithAddress(NewSimplePing& p,
                                                             const SocketAddress& address) {
    record(p, {PingEvent::started, {}, 0, {}, address});
}

void NewSimplePingRecorder::newSimplePingDidFailWithError(NewSimplePing& p, const Error& error) {
    record(p, {PingEvent::failed, {}, 0, error, {}});
}

void NewSimplePingRecorder::newSimplePingDidSendPacketSequenceNumber(
    NewSimplePing& p, const std::vector<std::uint8_t>& packet, std::uint16_t seq) {
    record(p, {PingEvent::sent, packet, seq, {}, {}});
}

void NewSimplePingRecorder::newSimplePingDidFailToSendPacketSequenceNumberError(
    NewSimplePing& p, const std::vector<std::uint8_t>& packet, std::uint16_t seq,
    const Error& error) {
    record(p, {PingEvent::sendFailed, packet, seq, error, {}});
}

void NewSimplePingRecorder::newSimplePingDidReceivePingResponsePacketSequenceNumber(
    NewSimplePing& p, const std::vector<std::uint8_t>& packet, std::uint16_t seq) {
    record(p, {PingEvent::reply, packet, seq, {}, {}});
}

void NewSimplePingRecorder::newSimplePingDidReceiveUnexpectedPacket(
    NewSimplePing& p, const std::vector<std::uint8_t>& packet) {
    record(p, {PingEvent::unexpected, packet, 0, {}, {}});
}

void SimplePingRecorder::record(SimplePing& p, PingEvent event) {
    if (then)
        then(p, event);
    add(std::move(event));
}

void SimplePingRecorder::simplePingDidStartWithAddress(SimplePing& p,
                                                       const SocketAddress& address) {
    record(p, {PingEvent::started, {}, 0, {}, address});
}

void SimplePingRecorder::simplePingDidFailWithError(SimplePing& p, const Error& error) {
    record(p, {PingEvent::failed, {}, 0, error, {}});
}

void SimplePingRecorder::simplePingDidSendPacket(SimplePing& p,
                                                 const std::vector<std::uint8_t>& packet) {
    record(p, {PingEvent::sent, packet, 0, {}, {}});
}

void SimplePingRecorder::simplePingDidFailToSendPacketError(SimplePing& p,
                                                            const std::vector<std::uint8_t>& packet,
                                                            const Error& error) {
    record(p, {PingEvent::sendFailed, packet, 0, error, {}});
}

void SimplePingRecorder::simplePingDidReceivePingResponsePacket(
    SimplePing& p, const std::vector<std::uint8_t>& packet) {
    record(p, {PingEvent::reply, packet, 0, {}, {}});
}

void SimplePingRecorder::simplePingDidReceiveUnexpectedPacket(
    SimplePing& p, const std::vector<std::uint8_t>& packet) {
    record(p, {PingEvent::unexpected, packet, 0, {}, {}});
}

}  // namespace halvane::test
