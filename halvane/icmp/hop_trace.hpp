#pragma once
// The `trace` command's ICMP traceroute: every probe of a hop leaves at once, and up to
// `simultaneousHops` hops are in flight together, as traceroute(8) sends them. Answers are
// matched to their probe by identifier and sequence number. A silent hop is waited for up to
// `wait`, but only until a farther hop has answered and `nearFactor` times that answer's round
// trip has passed: by then the silent hop's answers would have come.
//
// The scan's traceroute step keeps its own engine (PhoneTraceRoute, one probe at a time).
//
// HopTracePlan is the bookkeeping alone (which hops to send, which are finished), fed with
// times and answers; runHopTrace drives it with an IcmpSocket on the calling thread.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvane {

// What came back about one of our probes.
struct TraceAnswer {
    enum class Kind { echoReply, timeExceeded, unreachable };
    Kind kind = Kind::echoReply;
    std::uint16_t sequence = 0;
    std::uint8_t code = 0;  // of "destination unreachable"
};

// The answer an IPv4 datagram (its IPv4 header in front) carries about an echo request of ours
// (`identifier`) to `destination`: an echo reply from the destination, or a time-exceeded or
// destination-unreachable message quoting such a request. None for anything else.
std::optional<TraceAnswer> traceAnswerOf(std::span<const std::uint8_t> datagram,
                                         const in_addr& destination, std::uint16_t identifier);

// A probe's sequence number names its hop and its place in the hop.
inline constexpr int kMaxProbesPerHop = 10;
inline std::uint16_t traceSequence(int ttl, int probe) {
    return static_cast<std::uint16_t>(ttl * 16 + probe);
}

// One finished hop.
struct TracedHop {
    int ttl = 0;
    std::optional<std::string> address;           // who answered (the last answer); none if nobody
    std::vector<std::optional<double>> rttMs;     // one per probe; none for a probe not answered
    std::optional<std::uint8_t> unreachableCode;  // "destination unreachable": the trace's end
    bool destination = false;                     // the destination itself answered here
};

class HopTracePlan {
  public:
    using Clock = std::chrono::system_clock;  // the clock of the kernel's receive stamps
    struct Settings {
        int firstTTL = 1;
        int maxTTL = 30;
        int probesPerHop = 3;
        int simultaneousHops = 16;
        Clock::duration wait = std::chrono::seconds(5);
        double nearFactor = 10;
    };

    explicit HopTracePlan(Settings settings);

    // The hops whose probes are to go out now, every probe of each.
    std::vector<int> hopsToSend();
    void sent(int ttl, int probe, Clock::time_point at);
    // An answer, from `from`, received at `at`; one not about a probe in flight is ignored.
    void answered(const TraceAnswer& answer, const std::string& from, Clock::time_point at);
    // The hops that are over, in order, each once: every probe answered or given up.
    std::vector<TracedHop> takeFinished(Clock::time_point now);
    // When the earliest probe still waited for is given up; none when none is waited for.
    std::optional<Clock::time_point> nextExpiry() const;
    // Every hop up to the destination, an unreachable answer or the largest TTL is finished.
    bool over() const { return nextPrint_ > limit_; }

  private:
    struct Probe {
        std::optional<Clock::time_point> sentAt;
        std::optional<Clock::time_point> answeredAt;
        std::optional<double> rttMs;
    };
    struct Hop {
        std::vector<Probe> probes;
        std::optional<std::string> address;
        std::optional<std::uint8_t> unreachableCode;
        bool destination = false;
    };

    Hop& hop(int ttl) { return hops_[static_cast<std::size_t>(ttl - settings_.firstTTL)]; }
    const Hop& hop(int ttl) const {
        return hops_[static_cast<std::size_t>(ttl - settings_.firstTTL)];
    }
    std::optional<Clock::time_point> expiry(int ttl, const Probe& probe) const;

    Settings settings_;
    std::vector<Hop> hops_;
    int limit_;      // the last hop worth finishing
    int nextSend_;   // the next hop to send
    int nextPrint_;  // the next hop to finish
};

// Traces `destination` (an IPv4 address) with an ICMP socket bound to `interface` (when given):
// `onHop` for each hop in order, until the plan is over or `stop` is set. 0, or the errno of the
// socket that could not be opened or bound (then nothing was sent).
int runHopTrace(const std::string& destination, const HopTracePlan::Settings& settings,
                const std::string& interface, const std::function<void(const TracedHop&)>& onHop,
                const std::atomic<bool>& stop);

}  // namespace halvane
