#include "halvane/icmp/hop_trace.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halvane/icmp/detail/engine_support.hpp"
#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/icmp_socket.hpp"

namespace halvane {
namespace {

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The IPv4 header's length when `bytes` starts with one of at least 20 bytes that fits.
std::optional<std::size_t> ipv4HeaderLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20 || (bytes[0] >> 4) != 4)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    if (length < 20 || bytes.size() < length)
        return std::nullopt;
    return length;
}

bool sameAddress(std::span<const std::uint8_t> bytes, std::size_t at, const in_addr& address) {
    return std::memcmp(bytes.data() + at, &address.s_addr, 4) == 0;
}

// Probe text that says what it is, in case someone looks at the wire.
const std::vector<std::uint8_t>& probePayload() {
    static const std::vector<std::uint8_t> payload = [] {
        const char text[] = "halvane trace probe.............";
        return std::vector<std::uint8_t>(text, text + 32);
    }();
    return payload;
}

}  // namespace

std::optional<TraceAnswer> traceAnswerOf(std::span<const std::uint8_t> datagram,
                                         const in_addr& destination, std::uint16_t identifier) {
    auto header = ipv4HeaderLength(datagram);
    if (!header || datagram[9] != 1 || datagram.size() < *header + 8)
        return std::nullopt;
    auto icmp = datagram.subspan(*header);
    const std::uint8_t type = icmp[0];
    if (type == icmp::kTypeEchoReply) {
        if (icmp[1] != 0 || read16(icmp, 4) != identifier ||
            !sameAddress(datagram, 12, destination))
            return std::nullopt;
        return TraceAnswer{TraceAnswer::Kind::echoReply, read16(icmp, 6), 0};
    }
    if (type != icmp::kTypeTimeExceeded && type != icmp::kTypeDestinationUnreachable)
        return std::nullopt;
    // The quoted datagram: its IPv4 header, then at least the echo request's first 8 bytes.
    auto quoted = icmp.subspan(8);
    auto quotedHeader = ipv4HeaderLength(quoted);
    if (!quotedHeader || quoted[9] != 1 || quoted.size() < *quotedHeader + 8 ||
        !sameAddress(quoted, 16, destination)) {
        return std::nullopt;
    }
    auto echo = quoted.subspan(*quotedHeader);
    if (echo[0] != icmp::kTypeEchoRequest || read16(echo, 4) != identifier)
        return std::nullopt;
    if (type == icmp::kTypeTimeExceeded) {
        if (icmp[1] != 0)  // reassembly time exceeded is not about the TTL
            return std::nullopt;
        return TraceAnswer{TraceAnswer::Kind::timeExceeded, read16(echo, 6), 0};
    }
    return TraceAnswer{TraceAnswer::Kind::unreachable, read16(echo, 6), icmp[1]};
}

HopTracePlan::HopTracePlan(Settings settings)
    : settings_(settings),
      limit_(settings.maxTTL),
      nextSend_(settings.firstTTL),
      nextPrint_(settings.firstTTL) {
    settings_.probesPerHop = std::clamp(settings_.probesPerHop, 1, kMaxProbesPerHop);
    settings_.simultaneousHops = std::max(settings_.simultaneousHops, 1);
    const int count = std::max(0, settings_.maxTTL - settings_.firstTTL + 1);
    hops_.resize(static_cast<std::size_t>(count));
    for (auto& h : hops_)
        h.probes.resize(static_cast<std::size_t>(settings_.probesPerHop));
}

std::vector<int> HopTracePlan::hopsToSend() {
    std::vector<int> out;
    while (nextSend_ <= limit_ && nextSend_ < nextPrint_ + settings_.simultaneousHops)
        out.push_back(nextSend_++);
    return out;
}

void HopTracePlan::sent(int ttl, int probe, Clock::time_point at) {
    if (ttl < settings_.firstTTL || ttl > settings_.maxTTL || probe < 0 ||
        probe >= settings_.probesPerHop)
        return;
    hop(ttl).probes[static_cast<std::size_t>(probe)].sentAt = at;
}

void HopTracePlan::answered(const TraceAnswer& answer, const std::string& from,
                            Clock::time_point at) {
    const int ttl = answer.sequence / 16;
    const int index = answer.sequence % 16;
    if (ttl < nextPrint_ || ttl >= nextSend_ || ttl > limit_ || index >= settings_.probesPerHop)
        return;
    Hop& h = hop(ttl);
    Probe& probe = h.probes[static_cast<std::size_t>(index)];
    if (!probe.sentAt || probe.answeredAt)
        return;
    probe.answeredAt = at;
    probe.rttMs =
        std::max(0.0, std::chrono::duration<double, std::milli>(at - *probe.sentAt).count());
    h.address = from;
    if (answer.kind == TraceAnswer::Kind::echoReply) {
        h.destination = true;
        limit_ = std::min(limit_, ttl);  // probes with a larger TTL reached it too
    } else if (answer.kind == TraceAnswer::Kind::unreachable) {
        h.unreachableCode = answer.code;
        limit_ = std::min(limit_, ttl);
    }
}

std::optional<HopTracePlan::Clock::time_point> HopTracePlan::expiry(int ttl,
                                                                    const Probe& probe) const {
    if (!probe.sentAt || probe.answeredAt)
        return std::nullopt;
    auto until = *probe.sentAt + settings_.wait;
    // A farther hop has answered: this probe's answer, had one been sent, would have come by
    // about its round trip times nearFactor.
    for (int farther = ttl + 1; farther < nextSend_ && farther <= limit_; ++farther) {
        for (const auto& other : hop(farther).probes) {
            if (!other.answeredAt || !other.rttMs)
                continue;
            const auto near = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(*other.rttMs * settings_.nearFactor));
            until = std::min(until, std::max(*other.answeredAt, *probe.sentAt + near));
        }
    }
    return until;
}

std::vector<TracedHop> HopTracePlan::takeFinished(Clock::time_point now) {
    std::vector<TracedHop> out;
    while (nextPrint_ <= limit_ && nextPrint_ < nextSend_) {
        const Hop& h = hop(nextPrint_);
        bool finished = true;
        for (const auto& probe : h.probes) {
            if (!probe.sentAt)
                continue;  // its send failed: nothing to wait for
            if (auto until = expiry(nextPrint_, probe); until && *until > now)
                finished = false;
        }
        if (!finished)
            break;
        TracedHop done;
        done.ttl = nextPrint_;
        done.address = h.address;
        done.unreachableCode = h.unreachableCode;
        done.destination = h.destination;
        for (const auto& probe : h.probes)
            done.rttMs.push_back(probe.rttMs);
        out.push_back(std::move(done));
        ++nextPrint_;
    }
    return out;
}

std::optional<HopTracePlan::Clock::time_point> HopTracePlan::nextExpiry() const {
    std::optional<Clock::time_point> earliest;
    for (int ttl = nextPrint_; ttl < nextSend_ && ttl <= limit_; ++ttl) {
        for (const auto& probe : hop(ttl).probes) {
            if (auto until = expiry(ttl, probe); until && (!earliest || *until < *earliest))
                earliest = until;
        }
    }
    return earliest;
}

int runHopTrace(const std::string& destination, const HopTracePlan::Settings& settings,
                const std::string& interface, const std::function<void(const TracedHop&)>& onHop,
                const std::atomic<bool>& stop) {
    in_addr target{};
    auto address = SocketAddress::fromNumericHost(destination);
    if (inet_pton(AF_INET, destination.c_str(), &target) != 1 || !address)
        return EINVAL;
    auto opened = IcmpSocket::open(AF_INET, {icmp::randomIdentifier()});
    if (!opened)
        return opened.error();
    auto socket = std::move(opened.value());
    if (!interface.empty() && socket->setOption(SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                                                static_cast<socklen_t>(interface.size())) != 0) {
        return errno;
    }
    const std::uint16_t identifier = socket->identifier().value_or(0);
    HopTracePlan plan(settings);
    using Clock = HopTracePlan::Clock;
    auto take = [&](const IcmpDatagram& datagram) {
        if (auto answer = traceAnswerOf(datagram.bytes, target, identifier))
            plan.answered(*answer, datagram.source.host(),
                          datagram.receivedAt.value_or(Clock::now()));
    };
    while (!plan.over() && !stop) {
        for (int ttl : plan.hopsToSend()) {
            for (int p = 0; p < settings.probesPerHop && p < kMaxProbesPerHop; ++p) {
                const auto packet = icmp::echoPacket(icmp::kTypeEchoRequest, identifier,
                                                     traceSequence(ttl, p), probePayload(), true);
                auto sent = socket->sendTo(packet, *address, {ttl});
                // A probe that did not leave is not waited for; its slot stays empty.
                if (sent.result >= 0)
                    plan.sent(ttl, p, sent.sentAt);
            }
        }
        for (const auto& hop : plan.takeFinished(Clock::now()))
            onHop(hop);
        if (plan.over())
            break;
        // Wake at the next expiry, and at least every 100 ms to look at `stop`.
        auto wait = std::chrono::milliseconds(100);
        if (auto next = plan.nextExpiry()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        auto received = socket->receive(wait);
        if (received) {
            take(received.value());
            // Whatever else waits is read now, before the next round of sends.
            while (true) {
                auto more = socket->receiveNow();
                if (!more || !more.value())
                    break;
                take(*more.value());
            }
        }
    }
    socket->close();
    return 0;
}

}  // namespace halvane
