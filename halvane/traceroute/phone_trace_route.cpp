#include "halvane/traceroute/phone_trace_route.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/traceroute/detail/p_net_queue.hpp"
#include "halvane/traceroute/unreachable_answer.hpp"

namespace halvane {
namespace {

// The receive buffer of one probe: enough for the IPv4 header, the ICMP error header and the
// quoted datagram that decide what came back.
constexpr std::size_t kReceiveLength = 200;

class IcmpTraceSocket : public TraceProbeSocket {
  public:
    explicit IcmpTraceSocket(std::shared_ptr<IcmpSocket> socket) : socket_(std::move(socket)) {}
    int setTTL(int ttl) override { return socket_->setTTL(ttl); }
    IcmpSocket::SendResult sendTo(std::span<const std::uint8_t> packet,
                                  const SocketAddress& destination) override {
        return socket_->sendTo(packet, destination);
    }
    Expected<IcmpDatagram, int> receive(std::chrono::milliseconds timeout) override {
        return socket_->receive(timeout);
    }
    void close() override { socket_->close(); }

  private:
    std::shared_ptr<IcmpSocket> socket_;
};

Expected<std::unique_ptr<TraceProbeSocket>, int> openIcmpSocket(const std::string& interface) {
    // The ping socket where the namespace allows it, else raw; either hands time-exceeded
    // messages to receive() as a raw socket would see them.
    auto socket = IcmpSocket::open(AF_INET);
    if (!socket)
        return unexpected(socket.error());
    if (!interface.empty() &&
        socket.value()->setOption(SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                                  static_cast<socklen_t>(interface.size())) != 0) {
        return unexpected(errno);
    }
    return std::unique_ptr<TraceProbeSocket>(new IcmpTraceSocket(std::move(socket.value())));
}

}  // namespace

std::shared_ptr<PhoneTraceRoute> PhoneTraceRoute::init() {
    return std::shared_ptr<PhoneTraceRoute>(new PhoneTraceRoute());
}

std::optional<int> PhoneTraceRoute::socketError() const {
    int error = socketError_.load();
    return error != 0 ? std::optional<int>(error) : std::nullopt;
}

void PhoneTraceRoute::startTracerouteHost(const std::string& host) {
    if (started_.exchange(true))
        return;
    host_ = host;
    std::vector<std::string> addresses = PhoneNetDiagnosisHelper::resolveHost(host);
    auto self = shared_from_this();
    if (addresses.empty()) {
        isStopTracert_ = true;
        PNetQueue::pnet_trace_async([self] { self->reportFinished(); });
        return;
    }
    host_ = addresses.front();
    PNetQueue::pnet_trace_async([self] { self->traceOnQueue(); });
}

void PhoneTraceRoute::traceOnQueue() {
    // Stopped while waiting for its turn: end without a word.
    if (isStopTracert_)
        return;
    auto destination = SocketAddress::fromNumericHost(host_);
    auto socket = socketFactory ? socketFactory() : openIcmpSocket(interface);
    if (!socket || !destination || destination->family() != AF_INET) {
        // Without a socket no probe can leave: the trace is over before its first hop.
        socketError_ = socket ? EAFNOSUPPORT : socket.error();
        isStopTracert_ = true;
        reportFinished();
        return;
    }
    runProbeLoop(*socket.value(), *destination);
    socket.value()->close();
    isStopTracert_ = true;
    reportFinished();
}

void PhoneTraceRoute::runProbeLoop(TraceProbeSocket& socket, const SocketAddress& destination) {
    int silentProbes = 0;  // in a row, across hops
    int outcome = kNothingReceived;
    for (int ttl = 1;; ++ttl) {
        socket.setTTL(ttl);
        const auto probe = PhoneNetDiagnosisHelper::constructTracertICMPPacketWithSeqAndIdentifier(
            static_cast<std::uint16_t>(ttl), static_cast<std::uint16_t>(ttl + 5000));
        PTracerRouteResModel record(ttl, probesPerHop);
        record.dstIp = host_;  // also on a hop whose first send failed, which receives nothing
        for (int p = 0; p < probesPerHop; ++p) {
            sendDate_ = std::chrono::system_clock::now();
            IcmpSocket::SendResult sent = socket.sendTo(probe, destination);
            if (sent.result < 0)
                break;  // the hop ends early and is still reported
            if (sent.sentAt != std::chrono::system_clock::time_point())
                sendDate_ = sent.sentAt;
            outcome = receiverRemoteIpTracertRes(socket, p, record);
            if (lastRecTracertIcmpType_ == 0)
                lastRecTracertIcmpType_ = outcome;
            if (outcome == kNothingReceived && lastRecTracertIcmpType_ == kNothingReceived) {
                if (++silentProbes == silentProbeLimit) {
                    // Silence this long is taken for a destination that does not answer.
                    record.dstIp = host_;
                    record.status = 1;
                    outcome = kDestinationAnswered;
                    break;
                }
            } else {
                silentProbes = 0;
            }
            lastRecTracertIcmpType_ = outcome;
            if (isStopTracert_)
                break;
        }
        if (delegate)
            delegate->tracerouteWithUCTraceRouteTracertResult(*this, record);
        // Nothing goes beyond a hop that said the destination cannot be reached.
        const bool goOn =
            (outcome == kNothingReceived || outcome == kRouterAnswered) && !record.unreachableCode;
        if (ttl >= maxTTL || !goOn || isStopTracert_)
            return;
    }
}

int PhoneTraceRoute::receiverRemoteIpTracertRes(TraceProbeSocket& socket, int probeIndex,
                                                PTracerRouteResModel& record) {
    record.dstIp = host_;
    auto received = socket.receive(receiveTimeout);
    if (!received)
        return kNothingReceived;
    IcmpDatagram& datagram = received.value();
    const auto now = std::chrono::system_clock::now();
    if (datagram.bytes.size() > kReceiveLength)
        datagram.bytes.resize(kReceiveLength);
    const auto* bytes = datagram.bytes.data();
    const auto length = static_cast<std::int32_t>(datagram.bytes.size());
    const std::string sender = datagram.source.host();
    // The kernel's receive time where it has one; a datagram that was waiting before this probe
    // left counts from the moment it is read, as the platform's socket would have timed it.
    auto receivedAt = datagram.receivedAt.value_or(now);
    if (receivedAt < sendDate_)
        receivedAt = now;
    const double elapsed = std::chrono::duration<double>(receivedAt - sendDate_).count();
    auto& slot = record.durations[static_cast<std::size_t>(probeIndex)];
    if (PhoneNetDiagnosisHelper::isTimeoutPacketLen(bytes, length) && sender != host_) {
        slot = elapsed;
        record.ip = sender;
        return kRouterAnswered;
    }
    if (PhoneNetDiagnosisHelper::isEchoReplayPacketLen(bytes, length) && sender == host_) {
        slot = elapsed;
        record.ip = sender;
        record.status = 1;
        return kDestinationAnswered;
    }
    in_addr destination{};
    if (inet_pton(AF_INET, host_.c_str(), &destination) == 1) {
        if (auto code = unreachableCodeForProbe(datagram.bytes, destination)) {
            slot = elapsed;
            record.ip = sender;
            record.unreachableCode = *code;
            return kUnreachable;
        }
    }
    return kRouterAnswered;
}

void PhoneTraceRoute::reportFinished() {
    if (delegate)
        delegate->tracerouteFinishedWithUCTraceRoute(*this);
}

}  // namespace halvane
