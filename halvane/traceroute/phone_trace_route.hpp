#pragma once
// An ICMP traceroute to one IPv4 host: echo requests of rising time-to-live, five probes per
// hop, one at a time, each waited for up to a second. Every hop goes to the delegate as a
// PTracerRouteResModel, then the end. All traces of the process run one after another on the
// trace queue of PNetQueue; the delegate hears both operations there.
//
// Replies are not matched to probes (identifier, sequence number and quoted datagram are not
// looked at): the engine was built to classify whatever comes back by type and sender alone,
// and a late answer to an earlier probe counts for the current one. The exception is
// "destination unreachable", which ends the trace after the hop that sent it (as traceroute
// stops at !N, !H, !X...): it counts only when it quotes an echo request to our destination.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "halvane/base/expected.hpp"
#include "halvane/platform/icmp_datagram.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/socket_address.hpp"
#include "halvane/traceroute/p_tracer_route_res_model.hpp"

namespace halvane {

class PhoneTraceRoute;

class PhoneTraceRouteDelegate {
  public:
    virtual ~PhoneTraceRouteDelegate() = default;
    // Once per hop, after its probes.
    virtual void tracerouteWithUCTraceRouteTracertResult(PhoneTraceRoute& tracer,
                                                         const PTracerRouteResModel& result) = 0;
    // Once, when the trace has ended or could not start. Not at all for a trace stopped before
    // its turn on the trace queue came.
    virtual void tracerouteFinishedWithUCTraceRoute(PhoneTraceRoute& tracer) = 0;
};

// What the probe loop needs of its socket: an IPv4 IcmpSocket (ping socket or raw), or in tests
// a scripted stand-in.
class TraceProbeSocket {
  public:
    virtual ~TraceProbeSocket() = default;
    virtual int setTTL(int ttl) = 0;  // 0 or an errno
    virtual IcmpSocket::SendResult sendTo(std::span<const std::uint8_t> packet,
                                          const SocketAddress& destination) = 0;
    // The next datagram, IPv4 header in front; ETIMEDOUT when none came in time.
    virtual Expected<IcmpDatagram, int> receive(std::chrono::milliseconds timeout) = 0;
    virtual void close() = 0;
};

class PhoneTraceRoute : public std::enable_shared_from_this<PhoneTraceRoute> {
  public:
    // Outcome of one probe.
    static constexpr int kNothingReceived = 1;  // time-out or failed receive
    static constexpr int kRouterAnswered = 2;   // time exceeded from a router, or anything else
    static constexpr int kDestinationAnswered = 3;
    static constexpr int kUnreachable = 4;  // destination unreachable about our probe: the end

    using SocketFactory = std::function<Expected<std::unique_ptr<TraceProbeSocket>, int>()>;

    // The queued trace keeps the engine alive, so engines are always shared.
    static std::shared_ptr<PhoneTraceRoute> init();
    PhoneTraceRoute(const PhoneTraceRoute&) = delete;
    PhoneTraceRoute& operator=(const PhoneTraceRoute&) = delete;

    // Resolves `host` on the calling thread (blocking), then queues the trace. A host without an
    // IPv4 address ends at once: the finish alone is reported, from the trace queue. An engine
    // traces once; a second call does nothing.
    void startTracerouteHost(const std::string& host);
    // Ends the trace after the current probe (at most one receive time-out), or before it starts.
    void stopTracert() { isStopTracert_ = true; }
    // True until the trace has been stopped or has ended.
    bool isTracert() const { return !isStopTracert_; }

    // The destination: the text given, replaced by its first IPv4 address once resolved. Read it
    // after startTracerouteHost() returned.
    const std::string& host() const { return host_; }
    // Why no probe was sent, when the socket could not be opened (an errno).
    std::optional<int> socketError() const;

    // Set these before startTracerouteHost(). The delegate is held strongly: a queued trace
    // keeps whatever it reports to.
    std::shared_ptr<PhoneTraceRouteDelegate> delegate;
    std::chrono::milliseconds receiveTimeout{1000};  // per probe
    int maxTTL = 30;
    int probesPerHop = 5;         // the slots of each hop record
    int silentProbeLimit = 25;    // silent probes in a row that end the trace
    SocketFactory socketFactory;  // empty: an IPv4 IcmpSocket
    // The IcmpSocket is bound to this interface (SO_BINDTODEVICE), as traceroute -i does; empty:
    // the route decides.
    std::string interface;

  private:
    PhoneTraceRoute() = default;
    void traceOnQueue();
    void runProbeLoop(TraceProbeSocket& socket, const SocketAddress& destination);
    int receiverRemoteIpTracertRes(TraceProbeSocket& socket, int probeIndex,
                                   PTracerRouteResModel& record);
    void reportFinished();

    std::string host_;
    std::atomic<bool> started_{false};
    std::atomic<bool> isStopTracert_{false};
    std::atomic<int> socketError_{0};
    // Trace queue only.
    std::int32_t lastRecTracertIcmpType_ = 0;
    std::chrono::system_clock::time_point sendDate_;
};

}  // namespace halvane
