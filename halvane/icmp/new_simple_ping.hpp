#pragma once
// NewSimplePing: sends ICMP echo requests to one host (IPv4 or IPv6) and reports every send,
// reply and failure to a delegate. It keeps no timing and counts no losses: that is the
// client's business. It does remember when each recent sequence number was sent, and the kernel's
// receive time of each datagram, so a client can time every reply exactly.
//
// Threads: the engine lives on the executor given to start() (default: the main queue):
// resolution results, replies and failures are reported there. Sends report on the calling
// thread, synchronously. stop() and destruction may come from any thread; once they return, the
// delegate hears nothing more (a report already running on another thread is waited for).
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20
#include <vector>

#include "halvane/platform/error.hpp"
#include "halvane/platform/socket_address.hpp"

namespace halvane {

class NewSimplePing;

enum NewSimplePingAddressStyle : int {
    NewSimplePingAddressStyleAny = 0,     // the first IPv4 or IPv6 address
    NewSimplePingAddressStyleICMPv4 = 1,  // IPv4 only
    NewSimplePingAddressStyleICMPv6 = 2,  // IPv6 only
};

// Every operation is optional: the defaults do nothing.
class NewSimplePingDelegate {
  public:
    virtual ~NewSimplePingDelegate() = default;
    // The socket is open; sending may begin.
    virtual void newSimplePingDidStartWithAddress(NewSimplePing& /*pinger*/,
                                                  const SocketAddress& /*address*/) {}
    // Resolution, socket set-up or a read failed; the engine has stopped itself.
    virtual void newSimplePingDidFailWithError(NewSimplePing& /*pinger*/, const Error& /*error*/) {}
    virtual void newSimplePingDidSendPacketSequenceNumber(
        NewSimplePing& /*pinger*/, const std::vector<std::uint8_t>& /*packet*/,
        std::uint16_t /*sequenceNumber*/) {}
    // The write failed or was short; the engine keeps running.
    virtual void newSimplePingDidFailToSendPacketSequenceNumberError(
        NewSimplePing& /*pinger*/, const std::vector<std::uint8_t>& /*packet*/,
        std::uint16_t /*sequenceNumber*/, const Error& /*error*/) {}
    // An accepted echo reply: for IPv4 the ICMP message without its IP header, for IPv6 as
    // received.
    virtual void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& /*pinger*/, const std::vector<std::uint8_t>& /*packet*/,
        std::uint16_t /*sequenceNumber*/) {}
    // Anything else that arrived, as received (IPv4 with its header).
    virtual void newSimplePingDidReceiveUnexpectedPacket(
        NewSimplePing& /*pinger*/, const std::vector<std::uint8_t>& /*packet*/) {}
};

class NewSimplePing {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Nothing is resolved or sent yet. The identifier is random.
    explicit NewSimplePing(std::string hostName);
    ~NewSimplePing();
    NewSimplePing(const NewSimplePing&) = delete;
    NewSimplePing& operator=(const NewSimplePing&) = delete;

    const std::string& hostName() const;
    void setDelegate(NewSimplePingDelegate* delegate);
    void setDelegate(std::weak_ptr<NewSimplePingDelegate> delegate);
    NewSimplePingAddressStyle addressStyle() const;
    void setAddressStyle(NewSimplePingAddressStyle style);

    // The chosen address, none until resolved and after stop().
    std::optional<SocketAddress> hostAddress() const;
    // AF_INET, AF_INET6, or AF_UNSPEC (0) without an address.
    int hostAddressFamily() const;
    // The identifier on the wire. Chosen at creation; when a ping socket cannot have it (another
    // socket holds that port), the one the kernel gave the socket instead, from the start on.
    std::uint16_t identifier() const;
    std::uint16_t nextSequenceNumber() const;
    bool nextSequenceNumberHasWrapped() const;

    // Resolves hostName on `executor` and opens the socket there. Calling it while a resolution
    // or an address is in place does nothing.
    void start(boost::asio::any_io_executor executor);
    void start();  // on the main queue
    // One echo request; no data means the default 56-byte payload.
    void sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data);
    // The default-payload echo request written three times with the same sequence number.
    void sendPing();
    // Send and receive time-outs of the socket, in whole seconds.
    void setTimeout(int seconds);
    // setTimeout(3), then the time-to-live (IPv4) or hop limit (IPv6) of later requests.
    void setTTL(int ttl);
    // Binds the socket to this interface (SO_BINDTODEVICE) when start() opens it, as ping -I
    // does; empty (the default): the routing table decides. A bind that fails fails the start.
    void setInterface(std::string name);
    // Ends resolution, closes the socket, forgets hostAddress. Safe to repeat.
    void stop();

    // When the request with this sequence number was (first) written, for the last 128 sends.
    std::optional<TimePoint> sendTimeForSequenceNumber(std::uint16_t sequenceNumber) const;
    // The kernel's receive time of the datagram being (or last) reported.
    std::optional<TimePoint> lastReceiveTime() const;
    // Its TTL (IPv4) or hop limit (IPv6), when the socket reported one.
    std::optional<int> lastReceiveTTL() const;

    // Codec operations.
    std::vector<std::uint8_t> pingPacketWithTypePayloadRequiresChecksum(
        std::uint8_t type, std::span<const std::uint8_t> payload, bool requiresChecksum) const;
    static std::size_t icmpHeaderOffsetInIPv4Packet(std::span<const std::uint8_t> packet);
    static std::optional<std::string> srcAddrInIPv4Packet(std::span<const std::uint8_t> packet);
    // On acceptance the IPv4 header is cut off `packet` in place.
    bool validatePing4ResponsePacketSequenceNumber(std::vector<std::uint8_t>& packet,
                                                   std::uint16_t& sequenceNumber) const;
    bool validatePing6ResponsePacketSequenceNumber(const std::vector<std::uint8_t>& packet,
                                                   std::uint16_t& sequenceNumber) const;
    // The IPv4 or IPv6 rule, by hostAddressFamily.
    bool validatePingResponsePacketSequenceNumber(std::vector<std::uint8_t>& packet,
                                                  std::uint16_t& sequenceNumber) const;
    bool validateSequenceNumber(std::uint16_t sequenceNumber) const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace halvane
