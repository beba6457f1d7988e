#pragma once
// QualityHost: one host of the connection-quality check. One HTTP HEAD request decides whether it
// is reachable (any HTTP answer counts, whatever its status) and its numeric address is learned;
// a reachable host is then pinged by a PingSeries, one round-trip time kept per reply. No
// averages, loss rates or jitter: the backend makes those.
//
// Main queue only: the HEAD answer, the address and the series' reports all arrive there. Made
// with create(): the host hands itself to the series as a weak observer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/clients/http_client.hpp"
#include "halvane/icmp/detail/ping_series.hpp"
#include "halvane/platform/error.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class HostResolution;

class QualityHost : public PingSeriesObserver, public std::enable_shared_from_this<QualityHost> {
  public:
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
    // The ping phase; none before it starts (or for a host that is not pinged).
    std::shared_ptr<PingSeries> series;
    std::int64_t numberOfPacketsToSend = 30;
    Completion completion;
    PingCompletion pingCompletion;
    std::unique_ptr<HttpSession> session;
    // What the HEAD probe got: "HTTP <status>", or why it got no answer. Empty before.
    std::string probeOutcome;
    // The same for the record: "answered", "no web answer" or "not resolved". Empty before.
    std::string headOutcome;
    // The engine could not open its ICMP socket: nothing was sent.
    std::optional<Error> pingSocketError;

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
    // Ends the host from outside, as the service does: marks it stopped, cancels the probe,
    // stops the series. `pingCompletion` is not called.
    void end();
    // Makes the host as new (same identity), for another run; late answers of earlier probes
    // are dropped.
    void reset();
    void setNumberOfPacketsToSend(std::int64_t count) { numberOfPacketsToSend = count; }
    // The series startPing() runs (not started), this host its observer.
    std::shared_ptr<PingSeries> makeSeries();

    // Requests counted so far, and replies still missing.
    std::int64_t sentPacketCount() const { return series ? series->sentCount : 0; }
    std::int64_t dropedPacketCount() const {
        return series ? series->missingCount : numberOfPacketsToSend;
    }
    // No echo request left for this host (its probe failed, or its engine never sent): it was
    // not pinged, and its record says 0 sent and 0 dropped rather than a loss.
    bool wasPinged() const { return sentPacketCount() > 0; }
    // The record's entry: the round-trip times written by the record's rule.
    QualityResult qualityResult() const;
    // scheme://host[:port], an IPv6 literal in brackets.
    static std::string probeUrl(const std::string& scheme, const std::string& host,
                                std::optional<std::uint16_t> port);
    // The record's name for what a HEAD probe got.
    static std::string headOutcomeOf(const HttpResult& answer);

    // PingSeriesObserver
    void pingSeriesDidSend(PingSeries& series, std::uint16_t sequenceNumber, bool counted) override;
    void pingSeriesDidReceive(PingSeries& series, std::uint16_t sequenceNumber,
                              std::size_t size) override;
    bool pingSeriesShouldEndAfterSendError(PingSeries& series, const Error& error) override;
    void pingSeriesDidFail(PingSeries& series, const Error& error, bool started) override;
    void pingSeriesDidEnd(PingSeries& series) override;

  private:
    QualityHost(std::string host, std::optional<std::string> name, std::string scheme,
                std::string caBundle);
    void probeAnswered(const HttpResult& answer);
    void addressResolved(const std::vector<std::string>& addresses);
    void haltEngine();

    // Bumped by reset(): answers of an earlier probe carry an older number.
    std::uint64_t generation_ = 0;
    std::shared_ptr<HostResolution> resolution_;
};

}  // namespace halvane
