#pragma once
// PingSeries: a run of echo requests to one host at a fixed interval. It counts `count` requests,
// keeps every reply with the time its own request went out and the kernel's receive time, and
// counts the replies still missing. The request reported after the last counted one ends the run;
// its reply is not awaited. How the times are written into a record is the record's business.
//
// Main queue only: the engine reports there, the send timer fires there. Made with create(): the
// series is its engine's delegate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/icmp/new_simple_ping.hpp"

namespace halvane {

class PingSeries;
class Timer;

struct PingReply {
    using TimePoint = std::chrono::system_clock::time_point;
    std::uint16_t sequenceNumber = 0;
    TimePoint sentAt;
    TimePoint receivedAt;

    std::chrono::nanoseconds roundTrip() const { return receivedAt - sentAt; }
    bool operator==(const PingReply&) const = default;
};

// What the owner of a series hears and decides. Only pingSeriesDidEnd is required.
class PingSeriesObserver {
  public:
    virtual ~PingSeriesObserver() = default;
    // The engine reported a request sent, before the series counts it; `counted` is false for the
    // one after the last, which ends the series right after this call.
    virtual void pingSeriesDidSend(PingSeries& /*series*/, std::uint16_t /*sequenceNumber*/,
                                   bool /*counted*/) {}
    // A reply arrived (before it is timed).
    virtual void pingSeriesDidReceive(PingSeries& /*series*/, std::uint16_t /*sequenceNumber*/,
                                      std::size_t /*size*/) {}
    // A send failed; true ends the series.
    virtual bool pingSeriesShouldEndAfterSendError(PingSeries& /*series*/, const Error& /*error*/) {
        return true;
    }
    // Something that is not a reply arrived (an ICMP error, say); true ends the series.
    virtual bool pingSeriesShouldEndAfterUnexpectedPacket(
        PingSeries& /*series*/, const std::vector<std::uint8_t>& /*packet*/) {
        return false;
    }
    // The engine failed and stopped; `started`: after its start report (its socket was open).
    virtual void pingSeriesDidFail(PingSeries& /*series*/, const Error& /*error*/,
                                   bool /*started*/) {}
    // The series ended by itself: its count was reached, or a failure ended it. Not called for
    // stop().
    virtual void pingSeriesDidEnd(PingSeries& series) = 0;
};

class PingSeries : public NewSimplePingDelegate, public std::enable_shared_from_this<PingSeries> {
  public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    struct Options {
        std::int64_t count = 30;
        std::chrono::nanoseconds interval = std::chrono::seconds(1);
        NewSimplePingAddressStyle addressStyle = NewSimplePingAddressStyleAny;
        // Stands in for the system clock where the engine knows no time; tests set it.
        std::function<TimePoint()> clock;
    };

    static std::shared_ptr<PingSeries> create(std::string host, Options options,
                                              std::weak_ptr<PingSeriesObserver> observer);
    ~PingSeries() override;
    PingSeries(const PingSeries&) = delete;
    PingSeries& operator=(const PingSeries&) = delete;

    // Starts the engine; the first request goes out once its socket is open, then one an interval.
    void start();
    // One request, while the series runs (between the engine's start and the end).
    void sendPing();
    // Ends the run: the engine stops, the timer goes. No report; may be called again.
    void stop();

    NewSimplePing& engine() { return *engine_; }
    const Options& options() const { return options_; }
    bool isSending() const { return sendTimer_ != nullptr; }

    // Requests counted so far, never above the count.
    std::int64_t sentCount = 0;
    // The count minus the replies, never below 0 (duplicates count as replies).
    std::int64_t missingCount = 0;
    // In arrival order. A reply whose clock reading would give a negative time (the clock was
    // stepped back) is counted as arrived but not kept.
    std::vector<PingReply> replies;
    // The replies' round-trip times, in arrival order.
    std::vector<std::chrono::nanoseconds> roundTrips() const;

    // A reply is timed from the send of its own sequence number when the engine still knows it,
    // else from the most recent counted send; it ends at the kernel's receive time when known,
    // else now. None when that would be a negative time.
    static std::optional<PingReply> timed(std::uint16_t sequenceNumber,
                                          std::optional<TimePoint> ownSend, TimePoint latestSend,
                                          std::optional<TimePoint> received, TimePoint now);

    // NewSimplePingDelegate
    void newSimplePingDidStartWithAddress(NewSimplePing& pinger,
                                          const SocketAddress& address) override;
    void newSimplePingDidFailWithError(NewSimplePing& pinger, const Error& error) override;
    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing& pinger,
                                                  const std::vector<std::uint8_t>& packet,
                                                  std::uint16_t sequenceNumber) override;
    void newSimplePingDidFailToSendPacketSequenceNumberError(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber, const Error& error) override;
    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber) override;
    void newSimplePingDidReceiveUnexpectedPacket(NewSimplePing& pinger,
                                                 const std::vector<std::uint8_t>& packet) override;

  private:
    PingSeries(std::string host, Options options, std::weak_ptr<PingSeriesObserver> observer);
    TimePoint now() const;
    // Stops, then tells the observer.
    void end();

    Options options_;
    std::weak_ptr<PingSeriesObserver> observer_;
    std::unique_ptr<NewSimplePing> engine_;
    std::shared_ptr<Timer> sendTimer_;
    std::optional<TimePoint> latestSend_;  // when the most recent counted request was reported
    bool engineStarted_ = false;
};

}  // namespace halvane
