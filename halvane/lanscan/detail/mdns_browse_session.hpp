#pragma once
// The bookkeeping of one mDNS browse, apart from any socket: which questions are due, what the
// responses taught us, which service instances resolved to which IPv4 address. The browser feeds
// it responses and the clock and sends what it says is due.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/lanscan/detail/dns_message.hpp"
#include "halvane/lanscan/mdns_browser.hpp"

namespace halvane {

// The DNS-SD service types a browse looks for, in this order, all in "local.".
inline constexpr std::array<std::string_view, 13> mdnsServiceTypes = {
    "_workstation._tcp", "_companion-link._tcp", "_device-info._tcp", "_airplay._tcp",
    "_raop._tcp",        "_homekit._tcp",        "_hap._tcp",         "_googlecast._tcp",
    "_ipp._tcp",         "_printer._tcp",        "_smb._tcp",         "_ssh._tcp",
    "_http._tcp",
};
inline constexpr std::string_view mdnsDomain = "local.";

class MDNSBrowseSession {
  public:
    using Clock = std::chrono::steady_clock;

    struct Query {
        mdns::Question question;
        // The index of the service type when this is the first browse question of that type:
        // if it cannot be sent, that type's search did not start.
        std::optional<std::size_t> startsSearch;
    };

    struct Stats {
        std::size_t found = 0;     // service instances heard of
        std::size_t resolved = 0;  // instances whose SRV target had an IPv4 address
        std::size_t failed = 0;    // instances not resolved within the resolve time-out
    };

    // Bounds on what one browse remembers, whatever the network sends.
    static constexpr std::size_t maxInstances = 1024;
    static constexpr std::size_t maxCachedNames = 4096;

    // The name that lists the service types of the link (RFC 6763 section 9).
    static constexpr std::string_view serviceTypesName = "_services._dns-sd._udp.local.";
    // Bounds on the types learnt from the link when `allTypes`.
    static constexpr std::size_t maxLearntTypes = 64;
    // How long after a query round its answers count as its own.
    static constexpr Clock::duration roundWindow = std::chrono::milliseconds(250);

    // `allTypes`: ask for the link's service types too and browse every type named.
    MDNSBrowseSession(Clock::time_point start, Clock::duration resolveTimeout,
                      bool allTypes = false);

    // The questions to send now: the browse questions at the start and again after 1 s and 3 s
    // (RFC 6762 section 5.2: at least 1 s apart, then at least doubling); for each instance
    // still resolving, its SRV record or its host's A record while missing, at most once a second.
    std::vector<Query> due(Clock::time_point now);
    // Takes in the answer and additional records of one response.
    void handle(const mdns::DnsMessage& response, Clock::time_point now);

    // IPv4 text -> instance name of the first service that resolved to it.
    const std::map<std::string, std::string>& namesByIP() const { return namesByIP_; }
    std::map<std::string, std::string> takeNamesByIP();
    // Every instance that resolved, in the order found (valid UTF-8 texts only).
    const std::vector<MDNSServiceFound>& services() const { return services_; }
    std::vector<MDNSServiceFound> takeServices();
    const Stats& stats() const { return stats_; }
    // True once the latest query round (the second at the earliest) has brought no new type or
    // instance within roundWindow, and no instance is still resolving: asking more would
    // bring nothing new.
    bool settled(Clock::time_point now) const;
    static const std::vector<mdns::DomainName>& serviceTypeNames();

  private:
    enum class State { resolving, resolved, failed };
    struct Instance {
        mdns::DomainName name;  // as announced
        mdns::DomainName key;   // folded
        Clock::time_point foundAt;
        std::optional<Clock::time_point> askedSrvAt;
        std::optional<Clock::time_point> askedAddressAt;
        State state = State::resolving;
    };

    void absorb(const mdns::ResourceRecord& record);
    void found(const mdns::ResourceRecord& record, Clock::time_point now);
    void expire(Clock::time_point now);
    void resolve();
    const std::vector<std::array<std::uint8_t, 4>>* addressesOfTarget(const Instance& i) const;

    bool isBrowsedType(const mdns::DomainName& folded) const;
    void learnType(const mdns::ResourceRecord& record, Clock::time_point now);

    Clock::duration resolveTimeout_;
    bool allTypes_ = false;
    std::vector<mdns::DomainName> types_;         // browsed, folded; the built-in ones first
    std::vector<mdns::DomainName> typesToAsk_;    // learnt since the last questions went out
    std::optional<Clock::time_point> lastNewAt_;  // a type or instance first heard of
    std::map<mdns::DomainName, std::vector<std::string>> txtByInstance_;
    std::vector<mdns::DomainName> serviceKeys_;  // the instance of each entry of services_
    std::vector<Clock::time_point> browseTimes_;
    std::size_t browsesSent_ = 0;
    std::vector<Instance> resolving_;  // in the order found
    std::map<mdns::DomainName, mdns::SrvData> srvByInstance_;
    std::map<mdns::DomainName, std::vector<std::array<std::uint8_t, 4>>> ipv4ByHost_;
    std::map<std::string, std::string> namesByIP_;
    std::vector<MDNSServiceFound> services_;
    Stats stats_;
};

}  // namespace halvane
