#pragma once
// Delegates for the ping engines that record every report, with the thread it arrived on, and
// let a test wait (with a deadline) for what it expects.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/icmp/simple_ping.hpp"

namespace halvane::test {

struct PingEvent {
    enum Kind { started, failed, sent, sendFailed, reply, unexpected };
    Kind kind;
    std::vector<std::uint8_t> packet;
    std::uint16_t sequenceNumber = 0;
    Error error;
    SocketAddress address;
    std::thread::id thread = std::this_thread::get_id();
};

class PingEventLog {
  public:
    std::vector<PingEvent> events() const;
    std::size_t count(PingEvent::Kind kind) const;
    std::vector<PingEvent> of(PingEvent::Kind kind) const;
    // Waits until `condition` holds for the events so far, at most `deadline`.
    bool waitFor(const std::function<bool(const std::vector<PingEvent>&)>& condition,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    bool waitForCount(PingEvent::Kind kind, std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  protected:
    void add(PingEvent event);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PingEvent> events_;
};

class NewSimplePingRecorder : public NewSimplePingDelegate, public PingEventLog {
  public:
    // Runs on each event just before it is recorded, inside the delegate call.
    std::function<void(NewSimplePing&, const PingEvent&)> then;

    void newSimplePingDidStartWithAddress(NewSimplePing& p, const SocketAddress& address) override;
    void newSimplePingDidFailWithError(NewSimplePing& p, const Error& error) override;
    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing& p,
                                                  const std::vector<std::uint8_t>& packet,
                                                  std::uint16_t seq) override;
    void newSimplePingDidFailToSendPacketSequenceNumberError(
        NewSimplePing& p, const std::vector<std::uint8_t>& packet, std::uint16_t seq,
        const Error& error) override;
    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& p, const std::vector<std::uint8_t>& packet, std::uint16_t seq) override;
    void newSimplePingDidReceiveUnexpectedPacket(NewSimplePing& p,
                                                 const std::vector<std::uint8_t>& packet) override;

  private:
    void record(NewSimplePing& p, PingEvent event);
};

class SimplePingRecorder : public SimplePingDelegate, public PingEventLog {
  public:
    std::function<void(SimplePing&, const PingEvent&)> then;

    void simplePingDidStartWithAddress(SimplePing& p, const SocketAddress& address) override;
    void simplePingDidFailWithError(SimplePing& p, const Error& error) override;
    void simplePingDidSendPacket(SimplePing& p, const std::vector<std::uint8_t>& packet) override;
    void simplePingDidFailToSendPacketError(SimplePing& p, const std::vector<std::uint8_t>& packet,
                                            const Error& error) override;
    void simplePingDidReceivePingResponsePacket(SimplePing& p,
                                                const std::vector<std::uint8_t>& packet) override;
    void simplePingDidReceiveUnexpectedPacket(SimplePing& p,
                                              const std::vector<std::uint8_t>& packet) override;

  private:
    void record(SimplePing& p, PingEvent event);
};

}  // namespace halvane::test
