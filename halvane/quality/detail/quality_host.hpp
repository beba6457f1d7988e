#pragma once
// QualityHost: one host of the connection-quality check. One HTTP HEAD request decides whether it
// is reachable (any HTTP answer counts, whatever its status) and its numeric address is learned;
// a reachable host is then pinged at a fixed interval until the count of requests is reached,
// one round-trip time kept per reply. No averages, loss rates or jitter: the backend makes those.
//
// Main queue only: the HEAD answer, the address, the engine's reports and the send timer all
// arrive there. Made with create(): the host hands itself to the engine as a weak delegate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/clients/http_client.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class HostResolution;
class Timer;

class QualityHost : public NewSimplePingDelegate, public std::enable_shared_from_this<QualityHost> {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Completion = std::function<void(const std::shared_ptr<QualityHost>&)>;
    using PingCompletion = std::function<void(const std::string& host)>;

    // caBundle: extra CA certificates the HEAD probe trusts besides the system's.
    static std::shared_ptr<QualityHost> create(std::string host, std::optional<std::string> name,
                                               std::string scheme, std::string caBundle = {});
    ~QualityHost() override;
    QualityHost(const QualityHost&) = delete;
    QualityHost& operator=(const QualityHost&) = delete;

    std::string host;
    bool reachable = false;
    std::optional<std::string> name;
    // Learned after the probe; the empty text when resolution gave no usable address.
    std::optional<std::string> ipAddress;
    std::string scheme;
    bool isStoped = false;
    std::unique_ptr<NewSimplePing> pinger;
    std::shared_ptr<Timer> sendTimer;
    // When the most recent request was reported sent.
    std::optional<TimePoint> dateReference;
    std::int64_t sentPacketCount = 0;
    // Starts at the count to send and goes down by one per reply, never below 0.
    std::int64_t dropedPacketCount = 30;
    std::vector<float> pingResult;  // milliseconds, in arrival order
    std::int64_t numberOfPacketsToSend = 30;
    Completion completion;
    PingCompletion pingCompletion;
    std::unique_ptr<HttpSession> session;
    // What the HEAD probe got: "HTTP <status>", or why it got no answer. Empty before.
    std::string probeOutcome;
    // The engine could not open its ICMP socket (the errno): nothing was sent.
    std::optional<int> pingSocketError;

    // Timing of a run; tests lower them.
    std::chrono::duration<double> sendInterval{1.0};
    std::chrono::duration<double> probeTimeout{8.0};
    // The probe's TCP port; none is the scheme's own. Tests aim it at a loopback server.
    std::optional<std::uint16_t> probePort;

    // Phase 1: HEAD, then the address, then `completion` (queued).
    void checkHost();
    // Phase 2, for a reachable host that was not stopped.
    void startPing();
    // Ends the ping phase and reports it through `pingCompletion`, which it then drops: a
    // phase reports once.
    void stop();
    void sendPing();
    // Ends the host from outside, as the service does: marks it stopped, cancels the probe,
    // stops the engine and the timer. `pingCompletion` is not called.
    void end();
    // Makes the host as new (same identity), for another run; late answers of earlier probes
    // are dropped.
    void reset();
    // Sets the count to send and the loss counter that starts equal to it.
    void setNumberOfPacketsToSend(std::int64_t count);

    // No echo request left for this host (its probe failed, or its engine never sent): it was
    // not pinged, and its record says 0 sent and 0 dropped rather than a loss.
    bool wasPinged() const { return sentPacketCount > 0; }
    QualityResult qualityResult() const;

    // "%.02f" read back into a 32-bit float: 12.346 -> 12.35, 0.004 -> 0; 0 for what does not
    // read back (not finite).
    static float reportedMilliseconds(double milliseconds);
    // A reply is timed from the send of its own sequence number when the engine still knows it,
    // else from the most recent send; it ends at the kernel's receive time when known, else now.
    static double roundTripMilliseconds(std::optional<TimePoint> sentAt, TimePoint dateReference,
                                        std::optional<TimePoint> receivedAt, TimePoint now);
    // scheme://host[:port], an IPv6 literal in brackets.
    static std::string probeUrl(const std::string& scheme, const std::string& host,
                                std::optional<std::uint16_t> port);

    void newSimplePingDidStartWithAddress(NewSimplePing& pinger,
                                          const SocketAddress& address) override;
    void newSimplePingDidFailWithError(NewSimplePing& pinger, const Error& error) override;
    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing& pinger,
                                                  const std::vector<std::uint8_t>& packet,
                                                  std::uint16_t sequenceNumber) override;
    void newSimplePingDidFailToSendPacketSequenceNumberError(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber, const Error& error) override;
    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber) override;

  private:
    QualityHost(std::string host, std::optional<std::string> name, std::string scheme,
                std::string caBundle);
    void probeAnswered(const HttpResult& answer);
    void addressResolved(const std::vector<std::string>& addresses);
    void haltEngine();

    // Bumped by reset(): answers of an earlier probe carry an older number.
    std::uint64_t generation_ = 0;
    std::shared_ptr<HostResolution> resolution_;
    bool engineStarted_ = false;  // the engine reported its start: its socket is open
};

}  // namespace halvane
