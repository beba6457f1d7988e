#pragma once
// A traceroute socket that answers probes by a script instead of a network: who answers the
// probe of each time-to-live, with what, and after how long. It records what the engine did to
// it (time-to-live per probe, the bytes sent, closing), so probe-loop rules can be checked
// exactly and fast; the lab checks the same engine against real routers.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/icmp_datagram.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"

namespace halvane::test {

// What the network does with one probe.
struct ProbeAnswer {
    enum Kind { silence, timeExceeded, echoReply, otherMessage, sendFails, unreachable };
    Kind kind = silence;
    std::string from;                    // who answers
    std::chrono::microseconds rtt{100};  // its receive time stamp, after the send
    std::vector<std::uint8_t> message;   // otherMessage: the ICMP message (IPv4 header added)

    static ProbeAnswer none() { return {}; }
    static ProbeAnswer router(std::string address, std::chrono::microseconds rtt = {}) {
        return {timeExceeded,
                std::move(address),
                rtt.count() ? rtt : std::chrono::microseconds(100),
                {}};
    }
    static ProbeAnswer destination(std::string address, std::chrono::microseconds rtt = {}) {
        return {
            echoReply, std::move(address), rtt.count() ? rtt : std::chrono::microseconds(100), {}};
    }
    // Destination unreachable with `code`, quoting the probe (to `quotedDestination` when
    // given, else to where the probe went).
    static ProbeAnswer unreachableFrom(std::string address, std::uint8_t code,
                                       std::string quotedDestination = "") {
        ProbeAnswer a{unreachable, std::move(address), std::chrono::microseconds(100), {}};
        a.code = code;
        a.quotedDestination = std::move(quotedDestination);
        return a;
    }
    std::uint8_t code = 0;          // unreachable
    std::string quotedDestination;  // unreachable: "" = the probe's own
};

struct TraceScript {
    // (time-to-live, number of the probe in its trace, from 0) -> what comes back.
    std::function<ProbeAnswer(int ttl, int probe)> answer = [](int, int) {
        return ProbeAnswer::none();
    };
    // How long a receive waits for nothing (capped by the engine's time-out), and for an answer.
    std::chrono::milliseconds silenceTakes{0};
    std::chrono::milliseconds answerTakes{0};
    // The socket cannot be opened: this errno.
    int openError = 0;
};

// What the engine did to the sockets of one script.
struct TraceSocketLog {
    mutable std::mutex mutex;
    std::vector<int> probeTTLs;                     // the time-to-live in force at each send
    std::vector<std::vector<std::uint8_t>> probes;  // the bytes of each send
    std::vector<std::string> destinations;
    int opened = 0;
    int closed = 0;

    std::size_t probeCount() const {
        std::lock_guard lock(mutex);
        return probes.size();
    }
};

class ScriptedTraceSocket : public TraceProbeSocket {
  public:
    ScriptedTraceSocket(std::shared_ptr<const TraceScript> script,
                        std::shared_ptr<TraceSocketLog> log)
        : script_(std::move(script)), log_(std::move(log)) {}

    // A factory for PhoneTraceRoute::socketFactory.
    static PhoneTraceRoute::SocketFactory factory(std::shared_ptr<const TraceScript> script,
                                                  std::shared_ptr<TraceSocketLog> log) {
        return [script, log]() -> Expected<std::unique_ptr<TraceProbeSocket>, int> {
            if (script->openError != 0)
                return unexpected(script->openError);
            std::lock_guard lock(log->mutex);
            ++log->opened;
            return std::unique_ptr<TraceProbeSocket>(new ScriptedTraceSocket(script, log));
        };
    }

    int setTTL(int ttl) override {
        ttl_ = ttl;
        return 0;
    }

    IcmpSocket::SendResult sendTo(std::span<const std::uint8_t> packet,
                                  const SocketAddress& destination) override {
        IcmpSocket::SendResult result;
        result.sentAt = std::chrono::system_clock::now();
        const int probe = probesSent_++;
        {
            std::lock_guard lock(log_->mutex);
            log_->probeTTLs.push_back(ttl_);
            log_->probes.emplace_back(packet.begin(), packet.end());
            log_->destinations.push_back(destination.host());
        }
        pending_ = script_->answer(ttl_, probe);
        if (pending_.kind == ProbeAnswer::sendFails) {
            result.error = ENETUNREACH;
            return result;
        }
        sentPacket_.assign(packet.begin(), packet.end());
        destination_ = destination;
        sentAt_ = result.sentAt;
        result.result = static_cast<long>(packet.size());
        return result;
    }

    Expected<IcmpDatagram, int> receive(std::chrono::milliseconds timeout) override {
        ProbeAnswer answer = std::exchange(pending_, ProbeAnswer::none());
        if (answer.kind == ProbeAnswer::silence || answer.kind == ProbeAnswer::sendFails) {
            std::this_thread::sleep_for(std::min(script_->silenceTakes, timeout));
            return unexpected(ETIMEDOUT);
        }
        std::this_thread::sleep_for(script_->answerTakes);
        IcmpDatagram datagram;
        in_addr from{}, local{};
        inet_pton(AF_INET, answer.from.c_str(), &from);
        inet_pton(AF_INET, "10.0.0.10", &local);
        datagram.source = SocketAddress::ipv4(from);
        datagram.receivedAt =
            sentAt_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(answer.rtt);
        switch (answer.kind) {
            case ProbeAnswer::timeExceeded: {
                IcmpErrorReport report;
                report.type = icmp::kTypeTimeExceeded;
                report.offender = datagram.source;
                report.destination = destination_;
                report.local = SocketAddress::ipv4(local);
                report.quoted = sentPacket_;
                datagram.bytes = icmpErrorDatagram(report);
                break;
            }
            case ProbeAnswer::unreachable: {
                IcmpErrorReport report;
                report.type = icmp::kTypeDestinationUnreachable;
                report.code = answer.code;
                report.offender = datagram.source;
                report.destination =
                    answer.quotedDestination.empty()
                        ? destination_
                        : *SocketAddress::fromNumericHost(answer.quotedDestination);
                report.local = SocketAddress::ipv4(local);
                report.quoted = sentPacket_;
                datagram.bytes = icmpErrorDatagram(report);
                break;
            }
            case ProbeAnswer::echoReply: {
                auto reply = sentPacket_;
                reply[0] = icmp::kTypeEchoReply;
                reply[2] = reply[3] = 0;
                auto sum = icmp::checksum(reply);
                std::memcpy(&reply[2], &sum, 2);
                datagram.bytes = prependIPv4Header(reply, from, local, 64);
                break;
            }
            default:
                datagram.bytes = prependIPv4Header(answer.message, from, local, 64);
        }
        return datagram;
    }

    void close() override {
        std::lock_guard lock(log_->mutex);
        ++log_->closed;
    }

  private:
    std::shared_ptr<const TraceScript> script_;
    std::shared_ptr<TraceSocketLog> log_;
    int ttl_ = 64;
    int probesSent_ = 0;
    ProbeAnswer pending_;
    std::vector<std::uint8_t> sentPacket_;
    SocketAddress destination_;
    std::chrono::system_clock::time_point sentAt_;
};

}  // namespace halvane::test
