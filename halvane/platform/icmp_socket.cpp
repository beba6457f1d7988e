#include "halvane/platform/icmp_socket.hpp"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace halvane {
namespace {

// The kernel refuses a ping socket with EACCES when our group is outside
// net.ipv4.ping_group_range (the default "1 0" admits nobody, not even root; an LSM may say
// EPERM), and with EAFNOSUPPORT / EPROTONOSUPPORT when it was built without ping sockets.
// These mean "not allowed here", so a raw socket is worth trying; anything else is a failure.
bool pingSocketRefused(int error) {
    return error == EACCES || error == EPERM || error == EAFNOSUPPORT || error == EPROTONOSUPPORT;
}

// An ICMP error about an earlier datagram also leaves its errno on the socket (sk_err), and the
// next read returns it once instead of data. The ICMP message itself arrives on its own (as a
// datagram on a raw socket, in the error queue of a ping socket), so such a read is not a failure
// of the socket. These are the errnos the kernel maps ICMP errors to (icmp_err_convert).
bool isIcmpReportedError(int error) {
    switch (error) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case ECONNREFUSED:
        case EMSGSIZE:
        case EOPNOTSUPP:
        case EHOSTDOWN:
        case ENONET:
        case EACCES:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
}

int ipLevel(int family) {
    return family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
}

int configurePingSocket(int fd, int family, std::optional<std::uint16_t> identifier) {
    if (identifier) {
        // Ping sockets come with SO_REUSEADDR set, which lets a second socket bind the same
        // port and take every reply meant for the first. Without it bind() says EADDRINUSE.
        setInt(fd, SOL_SOCKET, SO_REUSEADDR, 0);
        SocketAddress local = family == AF_INET ? SocketAddress::ipv4(in_addr{}, *identifier)
                                                : SocketAddress::ipv6(in6addr_any, *identifier);
        if (bind(fd, local.data(), local.length()) != 0) {
            if (errno != EADDRINUSE)
                return errno;
            // Taken by another socket: the kernel picks a free identifier (port 0).
            SocketAddress any = family == AF_INET ? SocketAddress::ipv4(in_addr{})
                                                  : SocketAddress::ipv6(in6addr_any);
            if (bind(fd, any.data(), any.length()) != 0)
                return errno;
        }
    }
    // ICMP errors about our echoes go to the error queue; the local address and TTL let us
    // rebuild the IP header the phone platform's socket would have handed over.
    if (family == AF_INET) {
        setInt(fd, IPPROTO_IP, IP_RECVERR, 1);
        setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
        setInt(fd, IPPROTO_IP, IP_RECVTTL, 1);
    } else {
        setInt(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
        setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        setInt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
    }
    return 0;
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return {code, 0, 0, k};
}
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue,
                           std::uint8_t ifFalse) {
    return {code, ifTrue, ifFalse, k};
}

// A classic BPF program for a raw socket: echo replies pass only with our identifier, every other
// ICMP type passes. An IPv4 raw socket sees the IP header first, an ICMPv6 one does not.
int attachIdentifierFilter(int fd, int family, std::uint16_t identifier) {
    const std::uint32_t echoReply =
        family == AF_INET ? ICMP_ECHOREPLY : std::uint32_t{ICMP6_ECHO_REPLY};
    std::array<sock_filter, 7> program{{
        // X = length of the IPv4 header (4 * low nibble of byte 0), or 0 for ICMPv6.
        family == AF_INET ? statement(BPF_LDX | BPF_B | BPF_MSH, 0)
                          : statement(BPF_LDX | BPF_IMM, 0),
        statement(BPF_LD | BPF_B | BPF_IND, 0),            // A = ICMP type
        jump(BPF_JMP | BPF_JEQ | BPF_K, echoReply, 0, 3),  // no echo reply: accept
        statement(BPF_LD | BPF_H | BPF_IND, 4),            // A = identifier
        jump(BPF_JMP | BPF_JEQ | BPF_K, identifier, 1, 0),
        statement(BPF_RET | BPF_K, 0),           // someone else's reply: drop
        statement(BPF_RET | BPF_K, 0xFFFFFFFF),  // accept whole
    }};
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) == 0 ? 0 : errno;
}

int configureRawSocket(int fd, int family, std::optional<std::uint16_t> identifier) {
    // A raw socket sees every ICMP message of the host; keep what a ping socket would show:
    // echo replies and the errors that can be about our echoes.
    if (family == AF_INET) {
        icmp_filter filter{};
        filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) |
                        (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
        setInt(fd, IPPROTO_IP, IP_RECVTTL, 1);
    } else {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
        setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
        setInt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
    }
    // Without the filter we would still work: the engines check identifiers themselves.
    if (identifier)
        attachIdentifierFilter(fd, family, *identifier);
    return 0;
}

// What the control messages of one recvmsg() told.
struct Ancillary {
    std::optional<std::chrono::system_clock::time_point> receivedAt;
    std::optional<int> ttl;
    SocketAddress local;
    std::optional<sock_extended_err> extendedError;
    SocketAddress offender;
};

template <class T>
T cmsgValue(const cmsghdr* cmsg) {
    T value{};
    std::memcpy(&value, CMSG_DATA(cmsg), std::min<std::size_t>(sizeof(T), cmsg->cmsg_len));
    return value;
}

Ancillary parseAncillary(msghdr& msg) {
    Ancillary out;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        const std::size_t dataLength = cmsg->cmsg_len - CMSG_LEN(0);
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SO_TIMESTAMPNS &&
            dataLength >= sizeof(timespec)) {
            auto ts = cmsgValue<timespec>(cmsg);
            out.receivedAt = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        } else if ((cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_TTL) ||
                   (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_HOPLIMIT)) {
            if (dataLength >= sizeof(int))
                out.ttl = cmsgValue<int>(cmsg);
        } else if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO &&
                   dataLength >= sizeof(in_pktinfo)) {
            out.local = SocketAddress::ipv4(cmsgValue<in_pktinfo>(cmsg).ipi_addr);
        } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO &&
                   dataLength >= sizeof(in6_pktinfo)) {
            out.local = SocketAddress::ipv6(cmsgValue<in6_pktinfo>(cmsg).ipi6_addr);
        } else if (((cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_RECVERR) ||
                    (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_RECVERR)) &&
                   dataLength >= sizeof(sock_extended_err)) {
            out.extendedError = cmsgValue<sock_extended_err>(cmsg);
            // SO_EE_OFFENDER: the reporter's address follows the structure.
            const std::size_t offenderLength = dataLength - sizeof(sock_extended_err);
            const auto* offender = CMSG_DATA(cmsg) + sizeof(sock_extended_err);
            sockaddr_storage storage{};
            std::memcpy(&storage, offender, std::min(offenderLength, sizeof(storage)));
            out.offender = SocketAddress(reinterpret_cast<const sockaddr*>(&storage),
                                         static_cast<socklen_t>(offenderLength));
        }
    }
    return out;
}

// One recvmsg() into the socket's own buffer: filled, never cleared, so no read pays for
// zeroing 64 KiB.
struct Message {
    std::span<std::uint8_t> data;
    sockaddr_storage name{};
    alignas(cmsghdr) std::array<char, 512> control{};
    iovec iov{};
    msghdr header{};

    explicit Message(std::span<std::uint8_t> buffer) : data(buffer) {
        iov = {data.data(), data.size()};
        header.msg_name = &name;
        header.msg_namelen = sizeof(name);
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }
    SocketAddress peer() const {
        return SocketAddress(reinterpret_cast<const sockaddr*>(&name), header.msg_namelen);
    }
};

// An IPv4 datagram can be 65535 bytes; a ping socket hands us that minus the header.
constexpr std::size_t kReadCapacity = 65535;
// The error queue holds what a router quoted of our echo: 576-byte datagrams at most (RFC
// 1812 section 4.3.2.3), or the minimum IPv6 MTU (RFC 4443 section 2.4).
constexpr std::size_t kErrorReadCapacity = 1280;

}  // namespace

Expected<std::shared_ptr<IcmpSocket>, int> IcmpSocket::open(int family, Options options) {
    if (family != AF_INET && family != AF_INET6)
        return unexpected(EAFNOSUPPORT);
    const int protocol = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    Kind kind = Kind::ping;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        if (!pingSocketRefused(errno))
            return unexpected(errno);
        fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            return unexpected(errno);
        kind = Kind::raw;
    }
    int error = kind == Kind::ping ? configurePingSocket(fd, family, options.identifier)
                                   : configureRawSocket(fd, family, options.identifier);
    if (error != 0) {
        ::close(fd);
        return unexpected(error);
    }
    // Receive times from the kernel, so that round-trip times do not include our own latency.
    setInt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
    return std::shared_ptr<IcmpSocket>(new IcmpSocket(fd, family, kind, options.identifier));
}

int IcmpSocket::checkOpen(int family) {
    auto opened = open(family);
    return opened ? 0 : opened.error();
}

std::string describeIcmpOpenFailure(std::error_code error) {
    std::string line = "cannot open an ICMP socket: " + error.message();
    // open() reports the raw socket's errno once the ping socket was refused: EPERM without
    // CAP_NET_RAW, EACCES where an LSM refuses it. Either way a right is missing.
    if (error == std::errc::operation_not_permitted || error == std::errc::permission_denied)
        line +=
            " (ping sockets need a group in net.ipv4.ping_group_range, raw sockets need "
            "CAP_NET_RAW)";
    return line;
}

IcmpSocket::IcmpSocket(int fd, int family, Kind kind, std::optional<std::uint16_t> identifier)
    : fd_(fd),
      family_(family),
      kind_(kind),
      requestedIdentifier_(identifier),
      buffer_(new std::uint8_t[kReadCapacity]) {}

IcmpSocket::~IcmpSocket() {
    close();
}

bool IcmpSocket::isOpen() const {
    std::lock_guard lock(fdMutex_);
    return fd_ >= 0;
}

std::optional<std::uint16_t> IcmpSocket::identifier() const {
    if (kind_ == Kind::raw)
        return requestedIdentifier_;
    std::lock_guard lock(fdMutex_);
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    // The port of an unbound ping socket is 0 until the first send binds it.
    std::uint16_t port = family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port;
    if (port == 0)
        return std::nullopt;
    return ntohs(port);
}

IcmpSocket::SendResult IcmpSocket::sendTo(std::span<const std::uint8_t> packet,
                                          const SocketAddress& destination, SendOptions options) {
    iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(destination.data());
    msg.msg_namelen = destination.length();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (options.ttl) {
        // IP_TTL / IPV6_HOPLIMIT as a control message sets it for this datagram alone.
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = ipLevel(family_);
        cmsg->cmsg_type = family_ == AF_INET ? IP_TTL : IPV6_HOPLIMIT;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        int ttl = *options.ttl;
        std::memcpy(CMSG_DATA(cmsg), &ttl, sizeof(ttl));
    }
    SendResult result;
    std::lock_guard lock(fdMutex_);
    result.sentAt = std::chrono::system_clock::now();
    if (fd_ < 0) {
        result.error = EBADF;
        return result;
    }
    result.result = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (result.result < 0 && isIcmpReportedError(errno)) {
        // An ICMP error that arrived since the last read leaves its errno on the socket, and a
        // ping socket's next send returns it instead of sending (sock_alloc_send_skb checks
        // sk_err). Nothing is wrong with this datagram: the error itself waits in the error
        // queue for the reader. Clear the flag and send once more; a real refusal (no route)
        // fails again.
        int pending = 0;
        socklen_t length = sizeof(pending);
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length);
        result.sentAt = std::chrono::system_clock::now();
        result.result = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    }
    if (result.result < 0)
        result.error = errno;
    return result;
}

int IcmpSocket::setTTL(int ttl) {
    std::lock_guard lock(fdMutex_);
    if (fd_ < 0)
        return EBADF;
    return family_ == AF_INET ? setInt(fd_, IPPROTO_IP, IP_TTL, ttl)
                              : setInt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
}

int IcmpSocket::setOption(int level, int name, const void* value, socklen_t length) {
    std::lock_guard lock(fdMutex_);
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return setsockopt(fd_, level, name, value, length);
}

std::optional<IcmpDatagram> IcmpSocket::readErrorQueue() {
    for (;;) {
        Message message({buffer_.get(), kErrorReadCapacity});
        ssize_t n = recvmsg(fd_, &message.header, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;  // empty (EAGAIN) or nothing we can read
        Ancillary ancillary = parseAncillary(message.header);
        if (!ancillary.extendedError)
            continue;
        const sock_extended_err& ee = *ancillary.extendedError;
        // Local errors (e.g. a message too long for the interface) are no ICMP message.
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6)
            continue;
        IcmpErrorReport report;
        report.family = family_;
        report.type = ee.ee_type;
        report.code = ee.ee_code;
        report.info = ee.ee_info;
        report.offender = ancillary.offender;
        report.destination = message.peer();  // the error queue names the original destination
        report.local = ancillary.local;
        report.ttl = ancillary.ttl;
        report.quoted = message.data.first(static_cast<std::size_t>(n));
        IcmpDatagram datagram;
        datagram.bytes = icmpErrorDatagram(report);
        datagram.source = ancillary.offender;
        datagram.receivedAt = ancillary.receivedAt;
        datagram.ttl = ancillary.ttl;
        datagram.fromErrorQueue = true;
        return datagram;
    }
}

Expected<std::optional<IcmpDatagram>, int> IcmpSocket::receiveNow() {
    if (fd_ < 0)
        return unexpected(EBADF);
    if (kind_ == Kind::ping) {
        if (auto datagram = readErrorQueue())
            return std::optional<IcmpDatagram>(std::move(*datagram));
    }
    for (;;) {
        Message message({buffer_.get(), kReadCapacity});
        ssize_t n = recvmsg(fd_, &message.header, MSG_DONTWAIT);
        if (n < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return std::optional<IcmpDatagram>();
            if (error == EINTR)
                continue;
            if (isIcmpReportedError(error)) {
                if (kind_ == Kind::ping) {
                    if (auto datagram = readErrorQueue())
                        return std::optional<IcmpDatagram>(std::move(*datagram));
                }
                continue;
            }
            return unexpected(error);
        }
        Ancillary ancillary = parseAncillary(message.header);
        IcmpDatagram datagram;
        datagram.source = message.peer();
        datagram.receivedAt = ancillary.receivedAt;
        datagram.ttl = ancillary.ttl;
        const std::span<const std::uint8_t> received =
            message.data.first(static_cast<std::size_t>(n));
        const in_addr* from = datagram.source.ipv4Address();
        const in_addr* to = ancillary.local.ipv4Address();
        if (kind_ == Kind::ping && family_ == AF_INET && n > 0 && from != nullptr) {
            // A ping socket starts at the ICMP header; the readers expect the IPv4 header.
            std::uint8_t ttl =
                static_cast<std::uint8_t>(std::clamp(ancillary.ttl.value_or(64), 0, 255));
            datagram.bytes = prependIPv4Header(received, *from, to ? *to : in_addr{}, ttl);
        } else {
            datagram.bytes.assign(received.begin(), received.end());
        }
        if (kind_ == Kind::raw && family_ == AF_INET && datagram.bytes.size() > 8)
            datagram.ttl = datagram.bytes[8];
        return std::optional<IcmpDatagram>(std::move(datagram));
    }
}

Expected<IcmpDatagram, int> IcmpSocket::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto next = receiveNow();
        if (!next)
            return unexpected(next.error());
        if (*next)
            return std::move(**next);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return unexpected(ETIMEDOUT);
        // POLLERR is how the error queue of a ping socket says it holds something.
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            return unexpected(errno);
    }
}

void IcmpSocket::startReading(boost::asio::any_io_executor executor, DatagramHandler onDatagram,
                              FailureHandler onFailure) {
    {
        std::lock_guard lock(fdMutex_);
        if (fd_ < 0 || descriptor_)
            return;
        descriptor_.emplace(executor, fd_);
    }
    onDatagram_ = std::move(onDatagram);
    onFailure_ = std::move(onFailure);
    reading_ = true;
    armWait();
    // Whatever arrived before the wait was armed raised no edge: read it now.
    boost::asio::post(executor, [self = shared_from_this()] {
        if (self->reading_ && self->descriptor_)
            self->readAvailable();
    });
}

void IcmpSocket::armWait() {
    // A readable wait also ends on EPOLLERR, which is how the error queue signals.
    descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                if (ec || !self->reading_ || !self->descriptor_)
                                    return;
                                // Asio's epoll is edge-triggered: arm the next wait before
                                // reading, so a datagram that lands during the read still wakes
                                // us (at worst once too often, to find nothing).
                                self->armWait();
                                self->readAvailable();
                            });
}

void IcmpSocket::readAvailable() {
    // Handlers may close() the socket; they are kept alive by these local copies.
    DatagramHandler onDatagram = onDatagram_;
    while (reading_ && descriptor_) {
        auto next = receiveNow();
        if (!next) {
            reading_ = false;
            FailureHandler onFailure = std::move(onFailure_);
            onDatagram_ = nullptr;
            if (onFailure)
                onFailure(next.error());
            return;
        }
        if (!*next)
            return;
        if (!onDatagram || !onDatagram(**next)) {
            reading_ = false;
            return;
        }
    }
}

void IcmpSocket::close() {
    std::lock_guard lock(fdMutex_);
    if (fd_ < 0)
        return;
    if (descriptor_) {
        boost::system::error_code ignored;
        descriptor_->cancel(ignored);
        descriptor_->release();  // we close the descriptor ourselves
        descriptor_.reset();
    }
    ::close(fd_);
    fd_ = -1;
    reading_ = false;
    onDatagram_ = nullptr;
    onFailure_ = nullptr;
}

}  // namespace halvane
