#include "halvane/icmp/new_simple_ping.hpp"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/dispatch.hpp>
#include <cerrno>
#include <mutex>

#include "halvane/icmp/detail/engine_support.hpp"
#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/detail/host_resolution.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {
namespace {

int familyOf(const std::optional<SocketAddress>& address) {
    // Shorter than an IPv4 socket address (16 bytes): no usable family.
    if (!address || address->length() < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return AF_UNSPEC;
    return address->family();
}

}  // namespace

// Everything the engine owns, shared with the asynchronous work in flight so that a late
// completion finds it alive (and sees from `generation` that it belongs to an earlier run).
struct NewSimplePing::Core : std::enable_shared_from_this<NewSimplePing::Core> {
    explicit Core(std::string name) : hostName(std::move(name)) {}

    // Held while a delegate operation runs and by stop(): once stop() has the gate, no report is
    // under way and none will start for the stopped run. Recursive: delegates may call back in.
    std::recursive_mutex gate;
    NewSimplePing* owner = nullptr;  // under the gate; null once the engine is destroyed

    const std::string hostName;
    mutable std::mutex mutex;  // guards the fields below
    icmp::DelegateRef<NewSimplePingDelegate> delegate;
    NewSimplePingAddressStyle addressStyle = NewSimplePingAddressStyleAny;
    std::optional<SocketAddress> hostAddress;
    std::uint16_t identifier = icmp::randomIdentifier();
    std::uint16_t nextSequenceNumber = 0;
    bool hasWrapped = false;
    std::shared_ptr<HostResolution> host;
    std::shared_ptr<IcmpSocket> socket;
    boost::asio::any_io_executor executor;
    std::uint64_t generation = 0;  // advanced by every stop
    icmp::SendTimes sendTimes;
    std::optional<TimePoint> lastReceiveTime;
    std::optional<int> lastReceiveTTL;
    std::string interface;  // SO_BINDTODEVICE when not empty

    icmp::EchoState echoState() const {
        std::lock_guard lock(mutex);
        return {identifier, nextSequenceNumber, hasWrapped};
    }
    bool isCurrent(std::uint64_t run) const {
        std::lock_guard lock(mutex);
        return run == generation;
    }

    // Calls the delegate, if there is one and the engine still exists. The gate is held.
    template <class Call>
    void notify(Call&& call) {
        if (owner == nullptr)
            return;
        std::shared_ptr<NewSimplePingDelegate> keepAlive;
        NewSimplePingDelegate* target;
        {
            std::lock_guard lock(mutex);
            target = delegate.get(keepAlive);
        }
        if (target != nullptr)
            call(*target, *owner);
    }

    void stopRun() {
        std::shared_ptr<IcmpSocket> closing;
        boost::asio::any_io_executor on;
        {
            std::lock_guard lock(mutex);
            ++generation;
            if (host) {
                host->cancel();
                host.reset();
            }
            closing = std::move(socket);
            socket.reset();
            hostAddress.reset();
            on = executor;
        }
        // The socket's reader lives on the engine's executor; close it there (at once when we
        // are on it already).
        if (closing)
            boost::asio::dispatch(on, [closing] { closing->close(); });
    }

    void fail(const Error& error) {
        stopRun();
        notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
            d.newSimplePingDidFailWithError(p, error);
        });
    }
    void fail(std::error_code cause) { fail(Error::posix(cause)); }

    void resolved(std::uint64_t run, HostResolution::Result result) {
        std::lock_guard hold(gate);
        NewSimplePingAddressStyle style;
        {
            std::lock_guard lock(mutex);
            if (run != generation)
                return;
            host.reset();
            style = addressStyle;
        }
        if (!result) {
            fail(icmp::hostResolutionError(result.error()));
            return;
        }
        std::optional<SocketAddress> chosen;
        for (const SocketAddress& address : result.value()) {
            int family = familyOf(address);
            if ((family == AF_INET6 && style != NewSimplePingAddressStyleICMPv4) ||
                (family == AF_INET && style != NewSimplePingAddressStyleICMPv6)) {
                chosen = address;
                break;
            }
        }
        if (!chosen) {
            fail(Error::cfNetwork(Error::kCFHostErrorHostNotFound));
            return;
        }
        {
            std::lock_guard lock(mutex);
            hostAddress = chosen;
        }
        openSocket(run, *chosen);
    }

    void openSocket(std::uint64_t run, const SocketAddress& address) {
        const int family = address.family();
        if (family != AF_INET && family != AF_INET6) {
            fail(errc::badFamily);
            return;
        }
        auto opened = IcmpSocket::open(family, {echoState().identifier});
        if (!opened) {
            fail(systemError(opened.error()));
            return;
        }
        std::shared_ptr<IcmpSocket> opening = opened.value();
        std::string device;
        {
            std::lock_guard lock(mutex);
            device = interface;
        }
        // As ping -I: requests leave through this interface, and only its replies come in.
        if (!device.empty() && opening->setOption(SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                                  static_cast<socklen_t>(device.size())) != 0) {
            const int error = errno;
            opening->close();
            fail(systemError(error));
            return;
        }
        boost::asio::any_io_executor on;
        {
            std::lock_guard lock(mutex);
            // A ping socket whose identifier was taken carries the kernel's choice on the wire;
            // replies come back with it, so it is ours from now on.
            if (auto wire = opening->identifier())
                identifier = *wire;
            socket = opening;
            on = executor;
        }
        std::weak_ptr<Core> weak = shared_from_this();
        opening->startReading(
            on,
            [weak, run](IcmpDatagram& datagram) {
                auto core = weak.lock();
                return core && core->received(run, datagram);
            },
            [weak, run](int error) {
                if (auto core = weak.lock())
                    core->readFailed(run, error);
            });
        notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
            d.newSimplePingDidStartWithAddress(p, address);
        });
    }

    bool validate(std::vector<std::uint8_t>& packet, std::uint16_t& sequenceNumber) const {
        int family;
        {
            std::lock_guard lock(mutex);
            family = familyOf(hostAddress);
        }
        if (family == AF_INET)
            return validate4(packet, sequenceNumber);
        if (family == AF_INET6)
            return validate6(packet, sequenceNumber);
        return false;
    }

    bool validate4(std::vector<std::uint8_t>& packet, std::uint16_t& sequenceNumber) const {
        auto sequence = icmp::acceptEchoReplyV4(packet, echoState());
        if (!sequence)
            return false;
        // The client gets the ICMP message alone.
        std::size_t offset = icmp::icmpOffsetInIPv4(packet, icmp::kHeaderLength);
        packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(offset));
        sequenceNumber = *sequence;
        return true;
    }

    bool validate6(const std::vector<std::uint8_t>& packet, std::uint16_t& sequenceNumber) const {
        auto sequence = icmp::acceptEchoReplyV6(packet, echoState());
        if (!sequence)
            return false;
        sequenceNumber = *sequence;
        return true;
    }

    bool received(std::uint64_t run, const IcmpDatagram& datagram) {
        std::lock_guard hold(gate);
        {
            std::lock_guard lock(mutex);
            if (run != generation)
                return false;
            lastReceiveTime = datagram.receivedAt.value_or(std::chrono::system_clock::now());
            lastReceiveTTL = datagram.ttl;
        }
        if (datagram.bytes.empty()) {
            fail(errc::emptyRead);
            return false;
        }
        std::vector<std::uint8_t> packet = datagram.bytes;
        std::uint16_t sequenceNumber = 0;
        if (validate(packet, sequenceNumber)) {
            notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
                d.newSimplePingDidReceivePingResponsePacketSequenceNumber(p, packet,
                                                                          sequenceNumber);
            });
        } else {
            notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
                d.newSimplePingDidReceiveUnexpectedPacket(p, datagram.bytes);
            });
        }
        return isCurrent(run);
    }

    void readFailed(std::uint64_t run, int error) {
        std::lock_guard hold(gate);
        if (isCurrent(run))
            fail(error != 0 ? systemError(error) : errc::emptyRead);
    }

    void send(const std::optional<std::vector<std::uint8_t>>& data, int copies) {
        std::lock_guard hold(gate);
        int family;
        std::uint16_t sequenceNumber;
        std::uint16_t id;
        std::shared_ptr<IcmpSocket> sending;
        std::optional<SocketAddress> destination;
        {
            std::lock_guard lock(mutex);
            family = familyOf(hostAddress);
            sequenceNumber = nextSequenceNumber;
            id = identifier;
            sending = socket;
            destination = hostAddress;
        }
        const std::vector<std::uint8_t> payload =
            data ? *data : icmp::defaultPayload(sequenceNumber);
        // IPv6: the kernel computes the checksum (RFC 3542 section 3.1).
        const std::vector<std::uint8_t> packet =
            family == AF_INET6
                ? icmp::echoPacket(icmp::kTypeEchoRequestV6, id, sequenceNumber, payload, false)
                : icmp::echoPacket(icmp::kTypeEchoRequest, id, sequenceNumber, payload, true);
        long result = -1;
        std::error_code error = errc::noSocket;  // also before the start: there is no socket yet
        if (sending && destination && (family == AF_INET || family == AF_INET6)) {
            for (int copy = 0; copy < copies; ++copy) {
                IcmpSocket::SendResult sent = sending->sendTo(packet, *destination);
                if (copy == 0) {
                    // The first copy's reply comes first: time from the first write.
                    std::lock_guard lock(mutex);
                    sendTimes.record(sequenceNumber, sent.sentAt);
                }
                result = sent.result;
                error = sent.result < 0 ? systemError(sent.error) : std::error_code();
            }
        }
        if (auto cause = icmp::sendFailure(result, error, packet.size())) {
            const Error failure = Error::posix(*cause);
            notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
                d.newSimplePingDidFailToSendPacketSequenceNumberError(p, packet, sequenceNumber,
                                                                      failure);
            });
        } else {
            notify([&](NewSimplePingDelegate& d, NewSimplePing& p) {
                d.newSimplePingDidSendPacketSequenceNumber(p, packet, sequenceNumber);
            });
        }
        std::lock_guard lock(mutex);
        nextSequenceNumber = static_cast<std::uint16_t>(sequenceNumber + 1);
        if (nextSequenceNumber == 0)
            hasWrapped = true;
    }
};

NewSimplePing::NewSimplePing(std::string hostName)
    : core_(std::make_shared<Core>(std::move(hostName))) {
    core_->owner = this;
}

NewSimplePing::~NewSimplePing() {
    std::lock_guard hold(core_->gate);
    core_->stopRun();
    core_->owner = nullptr;
}

const std::string& NewSimplePing::hostName() const {
    return core_->hostName;
}

void NewSimplePing::setDelegate(NewSimplePingDelegate* delegate) {
    std::lock_guard lock(core_->mutex);
    core_->delegate.set(delegate);
}

void NewSimplePing::setDelegate(std::weak_ptr<NewSimplePingDelegate> delegate) {
    std::lock_guard lock(core_->mutex);
    core_->delegate.set(std::move(delegate));
}

NewSimplePingAddressStyle NewSimplePing::addressStyle() const {
    std::lock_guard lock(core_->mutex);
    return core_->addressStyle;
}

void NewSimplePing::setAddressStyle(NewSimplePingAddressStyle style) {
    std::lock_guard lock(core_->mutex);
    core_->addressStyle = style;
}

std::optional<SocketAddress> NewSimplePing::hostAddress() const {
    std::lock_guard lock(core_->mutex);
    return core_->hostAddress;
}

int NewSimplePing::hostAddressFamily() const {
    std::lock_guard lock(core_->mutex);
    return familyOf(core_->hostAddress);
}

std::uint16_t NewSimplePing::identifier() const {
    return core_->echoState().identifier;
}

std::uint16_t NewSimplePing::nextSequenceNumber() const {
    return core_->echoState().nextSequenceNumber;
}

bool NewSimplePing::nextSequenceNumberHasWrapped() const {
    return core_->echoState().hasWrapped;
}

void NewSimplePing::start() {
    start(MainQueue::executor());
}

void NewSimplePing::start(boost::asio::any_io_executor executor) {
    // The gate keeps the resolution's report from running before `host` is recorded.
    std::lock_guard hold(core_->gate);
    std::uint64_t run;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->host || core_->hostAddress)
            return;  // already resolving or running
        core_->executor = executor;
        run = core_->generation;
    }
    std::weak_ptr<Core> weak = core_;
    auto resolution = HostResolution::start(core_->hostName, executor,
                                            [weak, run](HostResolution::Result result) {
                                                if (auto core = weak.lock())
                                                    core->resolved(run, std::move(result));
                                            });
    std::lock_guard lock(core_->mutex);
    core_->host = std::move(resolution);
}

void NewSimplePing::sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data) {
    core_->send(data, 1);
}

void NewSimplePing::sendPing() {
    core_->send(std::nullopt, 3);
}

void NewSimplePing::setTimeout(int seconds) {
    std::shared_ptr<IcmpSocket> target;
    {
        std::lock_guard lock(core_->mutex);
        target = core_->socket;
    }
    timeval interval{seconds, 0};
    int result = -1;
    errno = EBADF;
    if (target) {
        target->setOption(SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof(interval));
        result = target->setOption(SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof(interval));
    }
    log::systemLog(fmt::format("set recv timeout {} err {}", result, errno));
}

void NewSimplePing::setTTL(int ttl) {
    setTimeout(3);
    std::shared_ptr<IcmpSocket> target;
    {
        std::lock_guard lock(core_->mutex);
        target = core_->socket;
    }
    if (target)
        target->setTTL(ttl);
}

void NewSimplePing::stop() {
    std::lock_guard hold(core_->gate);
    core_->stopRun();
}

std::optional<NewSimplePing::TimePoint> NewSimplePing::sendTimeForSequenceNumber(
    std::uint16_t sequenceNumber) const {
    std::lock_guard lock(core_->mutex);
    return core_->sendTimes.at(sequenceNumber);
}

std::optional<NewSimplePing::TimePoint> NewSimplePing::lastReceiveTime() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastReceiveTime;
}

void NewSimplePing::setInterface(std::string name) {
    std::lock_guard lock(core_->mutex);
    core_->interface = std::move(name);
}

std::optional<int> NewSimplePing::lastReceiveTTL() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastReceiveTTL;
}

std::vector<std::uint8_t> NewSimplePing::pingPacketWithTypePayloadRequiresChecksum(
    std::uint8_t type, std::span<const std::uint8_t> payload, bool requiresChecksum) const {
    icmp::EchoState state = core_->echoState();
    return icmp::echoPacket(type, state.identifier, state.nextSequenceNumber, payload,
                            requiresChecksum);
}

std::size_t NewSimplePing::icmpHeaderOffsetInIPv4Packet(std::span<const std::uint8_t> packet) {
    return icmp::icmpOffsetInIPv4(packet, icmp::kHeaderLength);
}

std::optional<std::string> NewSimplePing::srcAddrInIPv4Packet(
    std::span<const std::uint8_t> packet) {
    return icmp::ipv4Source(packet);
}

bool NewSimplePing::validatePing4ResponsePacketSequenceNumber(std::vector<std::uint8_t>& packet,
                                                              std::uint16_t& sequenceNumber) const {
    return core_->validate4(packet, sequenceNumber);
}

bool NewSimplePing::validatePing6ResponsePacketSequenceNumber(
    const std::vector<std::uint8_t>& packet, std::uint16_t& sequenceNumber) const {
    return core_->validate6(packet, sequenceNumber);
}

bool NewSimplePing::validatePingResponsePacketSequenceNumber(std::vector<std::uint8_t>& packet,
                                                             std::uint16_t& sequenceNumber) const {
    return core_->validate(packet, sequenceNumber);
}

bool NewSimplePing::validateSequenceNumber(std::uint16_t sequenceNumber) const {
    icmp::EchoState state = core_->echoState();
    return icmp::sequenceNumberIsRecent(sequenceNumber, state.nextSequenceNumber, state.hasWrapped);
}

}  // namespace halvane
