#pragma once
// Finds hosts on the Wi-Fi subnet that ignore ping: a TCP connect to one port on every host
// address not already known. A completed or refused connection proves a host; one that stays
// unanswered ("silent") suggests a host that drops packets; an immediate error means nobody is
// there. Silent hosts are only reported when the network reliably reports absent ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class TcpPresenceScanner {
  public:
    struct Result {
        std::string ip;
        std::optional<float> rttMs;  // connect or refusal time; none for a silent host
        bool operator==(const Result&) const = default;
    };

    struct ProbeOutcome {
        enum class Kind { present, silent, unreachable };
        Kind kind = Kind::unreachable;
        float rttMs = 0;  // only for present

        static ProbeOutcome present(float rttMs) { return {Kind::present, rttMs}; }
        static ProbeOutcome silent() { return {Kind::silent, 0}; }
        static ProbeOutcome unreachable() { return {Kind::unreachable, 0}; }
        bool operator==(const ProbeOutcome&) const = default;
    };

    // This device's address on the Wi-Fi interface and the prefix length of its netmask.
    struct WifiAddress {
        std::string address;
        int prefixLength = 24;
        bool operator==(const WifiAddress&) const = default;
    };

    // What the fail-fast rule makes of a finished sweep, and the lines it logs.
    struct Tally {
        std::vector<Result> results;
        std::vector<std::string> logLines;
    };

    using Completion = std::function<void(std::vector<Result>)>;

    explicit TcpPresenceScanner(std::uint16_t probePort = 445, double connectTimeout = 6.0,
                                std::int64_t maxConcurrent = 32, double minFailFastRate = 0.1,
                                std::string wifiInterface = {});

    const std::uint16_t probePort;
    const double connectTimeout;  // seconds
    const std::int64_t maxConcurrent;
    const double minFailFastRate;
    // The interface whose subnet is swept; empty: that of the IPv4 default route at scan time.
    const std::string wifiInterface;

    // Sweeps the subnet of the Wi-Fi interface's address, leaving out that address and every
    // address in `excluding`. Returns at once; `completion` runs exactly once, on a pool thread.
    void scan(std::set<std::string> excluding, Completion completion) const;
    // The same on a given address and prefix (none: an empty result, as without an address).
    void scan(std::optional<WifiAddress> own, std::set<std::string> excluding,
              Completion completion) const;

    // The first IPv4 entry of the Wi-Fi interface (wifiInterface, else by route).
    std::optional<WifiAddress> wifiIPv4Address() const;
    // The first IPv4 entry of `interfaceName`; a missing netmask counts as /24.
    static std::optional<WifiAddress> wifiIPv4Address(const std::string& interfaceName);
    // Host addresses of the subnet, ascending. A prefix shorter than 23 is narrowed to the /24
    // holding the address; a /31 or /32 has none.
    static std::vector<std::string> subnetHostList(std::string_view ownAddress, int prefixLength);
    // Four "."-separated decimal parts of at most 255 (empty parts dropped, a leading "+"
    // accepted) -> first octet in the top byte.
    static std::optional<std::uint32_t> parseDottedQuad(std::string_view text);

    // One probe; `done` runs once with the outcome, on a pool thread.
    void probeHost(const std::string& ip, std::function<void(ProbeOutcome)> done) const;
    // How the error that ended a connect attempt classifies the host (0: connected).
    static ProbeOutcome classifyConnectError(int error, float rttMs);
    // The fail-fast rule: fastAbsent = total - confirmed - silent; below minFailFastRate of
    // total the silent hosts are dropped.
    static Tally tally(std::size_t total, std::vector<Result> confirmed,
                       const std::vector<std::string>& silent, double minFailFastRate);
};

}  // namespace halvane
