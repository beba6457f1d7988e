#pragma once
// SimplePing: the IPv4-only echo engine of the LAN sweep. Created from a host name or from a
// socket address; sends echo requests to it and reports sends, replies (the whole datagram,
// IPv4 header included) and failures to a delegate.
//
// Threads: as NewSimplePing. The engine lives on the executor given to start() (default: the
// main queue), where it reports resolution, replies and failures; sends report on the calling
// thread; after stop() or destruction returns, the delegate hears nothing more.
#include <boost/asio/any_io_executor.hpp>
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

class SimplePing;

// Every operation is optional: the defaults do nothing.
class SimplePingDelegate {
  public:
    virtual ~SimplePingDelegate() = default;
    virtual void simplePingDidStartWithAddress(SimplePing& /*pinger*/,
                                               const SocketAddress& /*address*/) {}
    virtual void simplePingDidFailWithError(SimplePing& /*pinger*/, const Error& /*error*/) {}
    virtual void simplePingDidSendPacket(SimplePing& /*pinger*/,
                                         const std::vector<std::uint8_t>& /*packet*/) {}
    virtual void simplePingDidFailToSendPacketError(SimplePing& /*pinger*/,
                                                    const std::vector<std::uint8_t>& /*packet*/,
                                                    const Error& /*error*/) {}
    // The whole datagram, IPv4 header included.
    virtual void simplePingDidReceivePingResponsePacket(
        SimplePing& /*pinger*/, const std::vector<std::uint8_t>& /*packet*/) {}
    virtual void simplePingDidReceiveUnexpectedPacket(SimplePing& /*pinger*/,
                                                      const std::vector<std::uint8_t>& /*packet*/) {
    }
};

class SimplePing {
  public:
    // Exactly one of the host name and the address is given.
    SimplePing(std::optional<std::string> hostName, std::optional<SocketAddress> hostAddress);
    static std::unique_ptr<SimplePing> simplePingWithHostName(std::string hostName);
    static std::unique_ptr<SimplePing> simplePingWithHostAddress(SocketAddress hostAddress);
    ~SimplePing();
    SimplePing(const SimplePing&) = delete;
    SimplePing& operator=(const SimplePing&) = delete;

    const std::optional<std::string>& hostName() const;
    std::optional<SocketAddress> hostAddress() const;
    void setDelegate(SimplePingDelegate* delegate);
    void setDelegate(std::weak_ptr<SimplePingDelegate> delegate);
    // The identifier on the wire (see NewSimplePing::identifier).
    std::uint16_t identifier() const;
    std::uint16_t nextSequenceNumber() const;

    // With an address: opens the socket on `executor` at once; with a name: resolves it first
    // and takes its first IPv4 address.
    void start(boost::asio::any_io_executor executor);
    void start();  // on the main queue
    // One echo request; no data means the default 56-byte payload.
    void sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data);
    // Ends resolution and closes the socket; forgets the address if it came from the name.
    void stop();

    // Codec operations.
    static std::size_t icmpHeaderOffsetInPacket(std::span<const std::uint8_t> packet);
    static const std::uint8_t* icmpInPacket(std::span<const std::uint8_t> packet);
    bool isValidPingResponsePacket(std::span<const std::uint8_t> packet) const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace halvane
