#include "halvane/icmp/simple_ping.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "halvane/icmp/detail/engine_support.hpp"
#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/detail/host_resolution.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {

// Shared with the asynchronous work in flight; `generation` tells a late completion that its
// run has been stopped. The gate works as in NewSimplePing.
struct SimplePing::Core : std::enable_shared_from_this<SimplePing::Core> {
    Core(std::optional<std::string> name, std::optional<SocketAddress> address)
        : hostName(std::move(name)), givenAddress(std::move(address)), hostAddress(givenAddress) {}

    std::recursive_mutex gate;
    SimplePing* owner = nullptr;

    const std::optional<std::string> hostName;
    const std::optional<SocketAddress> givenAddress;
    mutable std::mutex mutex;  // guards the fields below
    icmp::DelegateRef<SimplePingDelegate> delegate;
    std::optional<SocketAddress> hostAddress;
    std::uint16_t identifier = icmp::randomIdentifier();
    std::uint16_t nextSequenceNumber = 0;
    std::shared_ptr<HostResolution> host;
    std::shared_ptr<IcmpSocket> socket;
    boost::asio::any_io_executor executor;
    std::uint64_t generation = 0;
    bool starting = false;  // between start() and the socket being open

    icmp::EchoState echoState() const {
        std::lock_guard lock(mutex);
        return {identifier, nextSequenceNumber, false};
    }
    bool isCurrent(std::uint64_t run) const {
        std::lock_guard lock(mutex);
        return run == generation;
    }

    template <class Call>
    void notify(Call&& call) {
        if (owner == nullptr)
            return;
        std::shared_ptr<SimplePingDelegate> keepAlive;
        SimplePingDelegate* target;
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
            starting = false;
            if (host) {
                host->cancel();
                host.reset();
            }
            closing = std::move(socket);
            socket.reset();
            if (hostName)
                hostAddress.reset();
            on = executor;
        }
        if (closing)
            boost::asio::dispatch(on, [closing] { closing->close(); });
    }

    void fail(const Error& error) {
        stopRun();
        notify(
            [&](SimplePingDelegate& d, SimplePing& p) { d.simplePingDidFailWithError(p, error); });
    }
    void fail(std::error_code cause) { fail(Error::posix(cause)); }

    void resolved(std::uint64_t run, HostResolution::Result result) {
        std::lock_guard hold(gate);
        {
            std::lock_guard lock(mutex);
            if (run != generation)
                return;
            host.reset();
        }
        if (!result) {
            fail(icmp::hostResolutionError(result.error()));
            return;
        }
        for (const SocketAddress& address : result.value()) {
            if (address.family() == AF_INET &&
                address.length() >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
                {
                    std::lock_guard lock(mutex);
                    hostAddress = address;
                }
                openSocket(run, address);
                return;
            }
        }
        fail(Error::cfNetwork(Error::kCFHostErrorHostNotFound));
    }

    void openSocket(std::uint64_t run, const SocketAddress& address) {
        std::lock_guard hold(gate);
        if (!isCurrent(run))
            return;
        // The socket is always IPv4 ICMP: an IPv6 address (which callers must not give) is
        // refused like any other family instead of being sent to a socket that cannot take it.
        if (address.family() != AF_INET) {
            fail(errc::badFamily);
            return;
        }
        auto opened = IcmpSocket::open(AF_INET, {echoState().identifier});
        if (!opened) {
            fail(systemError(opened.error()));
            return;
        }
        std::shared_ptr<IcmpSocket> opening = opened.value();
        boost::asio::any_io_executor on;
        {
            std::lock_guard lock(mutex);
            if (auto wire = opening->identifier())
                identifier = *wire;
            socket = opening;
            starting = false;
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
        notify([&](SimplePingDelegate& d, SimplePing& p) {
            d.simplePingDidStartWithAddress(p, address);
        });
    }

    bool received(std::uint64_t run, const IcmpDatagram& datagram) {
        std::lock_guard hold(gate);
        if (!isCurrent(run))
            return false;
        if (datagram.bytes.empty()) {
            fail(errc::emptyRead);
            return false;
        }
        const std::vector<std::uint8_t> packet = datagram.bytes;
        if (icmp::acceptSimplePingReply(packet, echoState())) {
            notify([&](SimplePingDelegate& d, SimplePing& p) {
                d.simplePingDidReceivePingResponsePacket(p, packet);
            });
        } else {
            notify([&](SimplePingDelegate& d, SimplePing& p) {
                d.simplePingDidReceiveUnexpectedPacket(p, packet);
            });
        }
        return isCurrent(run);
    }

    void readFailed(std::uint64_t run, int error) {
        std::lock_guard hold(gate);
        if (isCurrent(run))
            fail(error != 0 ? systemError(error) : errc::emptyRead);
    }

    void send(const std::optional<std::vector<std::uint8_t>>& data) {
        std::lock_guard hold(gate);
        std::uint16_t sequenceNumber;
        std::uint16_t id;
        std::shared_ptr<IcmpSocket> sending;
        std::optional<SocketAddress> destination;
        {
            std::lock_guard lock(mutex);
            sequenceNumber = nextSequenceNumber;
            id = identifier;
            sending = socket;
            destination = hostAddress;
        }
        const std::vector<std::uint8_t> payload =
            data ? *data : icmp::defaultPayload(sequenceNumber);
        const std::vector<std::uint8_t> packet =
            icmp::echoPacket(icmp::kTypeEchoRequest, id, sequenceNumber, payload, true);
        long result = -1;
        std::error_code error = errc::noSocket;
        if (sending && destination) {
            // A full send buffer must not hold up the sweep: wait at most 10 ms per write.
            timeval limit{0, 10000};
            sending->setOption(SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            IcmpSocket::SendResult sent = sending->sendTo(packet, *destination);
            result = sent.result;
            error = sent.result < 0 ? systemError(sent.error) : std::error_code();
        }
        if (auto cause = icmp::sendFailure(result, error, packet.size())) {
            const Error failure = Error::posix(*cause);
            notify([&](SimplePingDelegate& d, SimplePing& p) {
                d.simplePingDidFailToSendPacketError(p, packet, failure);
            });
        } else {
            notify([&](SimplePingDelegate& d, SimplePing& p) {
                d.simplePingDidSendPacket(p, packet);
            });
        }
        std::lock_guard lock(mutex);
        nextSequenceNumber = static_cast<std::uint16_t>(sequenceNumber + 1);
    }
};

SimplePing::SimplePing(std::optional<std::string> hostName,
                       std::optional<SocketAddress> hostAddress)
    : core_(std::make_shared<Core>(std::move(hostName), std::move(hostAddress))) {
    core_->owner = this;
}

std::unique_ptr<SimplePing> SimplePing::simplePingWithHostName(std::string hostName) {
    return std::make_unique<SimplePing>(std::move(hostName), std::nullopt);
}

std::unique_ptr<SimplePing> SimplePing::simplePingWithHostAddress(SocketAddress hostAddress) {
    return std::make_unique<SimplePing>(std::nullopt, std::move(hostAddress));
}

SimplePing::~SimplePing() {
    std::lock_guard hold(core_->gate);
    core_->stopRun();
    core_->owner = nullptr;
}

const std::optional<std::string>& SimplePing::hostName() const {
    return core_->hostName;
}

std::optional<SocketAddress> SimplePing::hostAddress() const {
    std::lock_guard lock(core_->mutex);
    return core_->hostAddress;
}

void SimplePing::setDelegate(SimplePingDelegate* delegate) {
    std::lock_guard lock(core_->mutex);
    core_->delegate.set(delegate);
}

void SimplePing::setDelegate(std::weak_ptr<SimplePingDelegate> delegate) {
    std::lock_guard lock(core_->mutex);
    core_->delegate.set(std::move(delegate));
}

std::uint16_t SimplePing::identifier() const {
    return core_->echoState().identifier;
}

std::uint16_t SimplePing::nextSequenceNumber() const {
    return core_->echoState().nextSequenceNumber;
}

void SimplePing::start() {
    start(MainQueue::executor());
}

void SimplePing::start(boost::asio::any_io_executor executor) {
    std::lock_guard hold(core_->gate);
    std::uint64_t run;
    std::optional<SocketAddress> address;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->host || core_->socket || core_->starting)
            return;  // already resolving or running
        core_->executor = executor;
        core_->starting = true;
        run = core_->generation;
        address = core_->givenAddress;
    }
    std::weak_ptr<Core> weak = core_;
    if (address) {
        // No look-up: open on the engine's executor, at once when we are on it.
        boost::asio::dispatch(executor, [weak, run, address = *address] {
            if (auto core = weak.lock())
                core->openSocket(run, address);
        });
        return;
    }
    auto resolution = HostResolution::start(core_->hostName.value_or(""), executor,
                                            [weak, run](HostResolution::Result result) {
                                                if (auto core = weak.lock())
                                                    core->resolved(run, std::move(result));
                                            });
    std::lock_guard lock(core_->mutex);
    core_->host = std::move(resolution);
}

void SimplePing::sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data) {
    core_->send(data);
}

void SimplePing::stop() {
    std::lock_guard hold(core_->gate);
    core_->stopRun();
}

std::size_t SimplePing::icmpHeaderOffsetInPacket(std::span<const std::uint8_t> packet) {
    // Version and protocol are checked, not assumed: what a socket delivers is outside input.
    return icmp::icmpOffsetInIPv4(packet, icmp::kHeaderLength);
}

const std::uint8_t* SimplePing::icmpInPacket(std::span<const std::uint8_t> packet) {
    std::size_t offset = icmpHeaderOffsetInPacket(packet);
    return offset == icmp::kNotFound ? nullptr : packet.data() + offset;
}

bool SimplePing::isValidPingResponsePacket(std::span<const std::uint8_t> packet) const {
    return icmp::acceptSimplePingReply(packet, core_->echoState());
}

}  // namespace halvane
