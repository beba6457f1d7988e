#pragma once
// ICMP echo sockets on Linux: the stand-in for the phone platform's unprivileged ICMP datagram
// sockets. Opens the kernel's ping socket where net.ipv4.ping_group_range allows it, else a raw
// socket (CAP_NET_RAW), and makes both look the same to a reader:
//   - IPv4 datagrams arrive with their IPv4 header in front (a ping socket's is rebuilt from
//     what recvmsg tells), IPv6 ones as the bare ICMPv6 message;
//   - ICMP errors about our probes (time exceeded, unreachable) arrive as the datagram a raw
//     socket would have delivered, also on a ping socket (from its error queue);
//   - only this socket's own echo replies arrive when an identifier is given;
//   - every datagram carries the kernel's receive time stamp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

#include "halvane/base/expected.hpp"
#include "halvane/platform/icmp_datagram.hpp"
#include "halvane/platform/socket_address.hpp"

namespace halvane {

class IcmpSocket : public std::enable_shared_from_this<IcmpSocket> {
  public:
    enum class Kind { ping, raw };

    struct Options {
        // Keep this identifier on the wire. A ping socket is bound to it, because the kernel
        // writes the socket's port into every echo it sends; if another socket holds that port
        // the kernel picks a free one instead and identifier() tells which. A raw socket keeps
        // what the sender writes and drops echo replies that carry another identifier.
        std::optional<std::uint16_t> identifier;
    };

    // AF_INET or AF_INET6. The error is the errno of the last socket() that was tried.
    static Expected<std::shared_ptr<IcmpSocket>, int> open(int family, Options options);
    static Expected<std::shared_ptr<IcmpSocket>, int> open(int family) { return open(family, {}); }
    // Whether open(family) would succeed now: 0, or the errno it would give. Opens a socket and
    // closes it again, so what it says holds for this process's rights in this namespace.
    static int checkOpen(int family);
    ~IcmpSocket();
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    Kind kind() const { return kind_; }
    int family() const { return family_; }
    int nativeHandle() const { return fd_; }
    // The identifier our echo requests carry on the wire: a ping socket's bound port (nothing
    // before it is bound), or the one a raw socket was opened with.
    std::optional<std::uint16_t> identifier() const;

    struct SendOptions {
        std::optional<int> ttl;  // TTL / hop limit for this datagram only
    };
    struct SendResult {
        long result = -1;                              // sendmsg()'s return value
        int error = 0;                                 // its errno when result < 0
        std::chrono::system_clock::time_point sentAt;  // taken just before sendmsg()
    };
    // One datagram; a ping socket needs it to start with an echo request header.
    SendResult sendTo(std::span<const std::uint8_t> packet, const SocketAddress& destination,
                      SendOptions options);
    SendResult sendTo(std::span<const std::uint8_t> packet, const SocketAddress& destination) {
        return sendTo(packet, destination, {});
    }

    // TTL (IPv4) or unicast hop limit (IPv6) of every later datagram; 0 or an errno.
    int setTTL(int ttl);
    // setsockopt() on the descriptor: its result, with errno as it left it (-1 and EBADF once
    // closed).
    int setOption(int level, int name, const void* value, socklen_t length);

    // The next datagram without waiting (the error queue first), nothing when none is waiting,
    // or the errno of a failed read.
    Expected<std::optional<IcmpDatagram>, int> receiveNow();
    // Waits up to `timeout` for the next datagram; ETIMEDOUT when none came. Reads (these two
    // and startReading) come from one thread at a time.
    Expected<IcmpDatagram, int> receive(std::chrono::milliseconds timeout);

    // Reads on `executor` as datagrams arrive: onDatagram for each, in order, until it returns
    // false or close() is called; onFailure once for a read failure (errno), after which reading
    // ends. Both run on `executor`, which must be serial (an io_context's thread or a strand).
    using DatagramHandler = std::function<bool(IcmpDatagram&)>;
    using FailureHandler = std::function<void(int error)>;
    void startReading(boost::asio::any_io_executor executor, DatagramHandler onDatagram,
                      FailureHandler onFailure);

    // Closes the descriptor; reading ends without another call. Once reading has started, call it
    // on the reading executor. Repeating it does nothing.
    void close();
    bool isOpen() const;

  private:
    IcmpSocket(int fd, int family, Kind kind, std::optional<std::uint16_t> identifier);
    void armWait();
    void readAvailable();
    std::optional<IcmpDatagram> readErrorQueue();

    int fd_;
    const int family_;
    const Kind kind_;
    const std::optional<std::uint16_t> requestedIdentifier_;
    mutable std::mutex fdMutex_;  // sends may come from any thread while close() runs
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    DatagramHandler onDatagram_;
    FailureHandler onFailure_;
    bool reading_ = false;                    // on the reading executor only
    std::unique_ptr<std::uint8_t[]> buffer_;  // for reads; one reader at a time
};

// One line on why no ICMP socket could be opened, naming what to change when the cause is a
// missing right: "cannot open an ICMP socket: Operation not permitted (ping sockets need ...)".
std::string describeIcmpOpenFailure(std::error_code error);
inline std::string describeIcmpOpenFailure(int errnoValue) {
    return describeIcmpOpenFailure(std::error_code(errnoValue, std::system_category()));
}

}  // namespace halvane
