#pragma once
// Resolver: one host name to one IP address, with a hard three-second deadline and cancellation.
// It runs on "ResolverQueue" on top of c-ares and reports DNS-SD error codes
// (halvane/dns/detail/dns_service_error.hpp). Running resolvers are registered in SafeDict under an
// identifier that is never reused; the query callback finds its resolver there.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

class Timer;
namespace dns {
class AresChannel;
}

// Raw values are the query's protocol argument.
enum class ResolveType : std::uint32_t {
    ipv4 = 1,
    ipv6 = 2,
    any = 3,
};
std::optional<ResolveType> resolveTypeFromRawValue(std::uint32_t rawValue);
constexpr std::uint32_t rawValue(ResolveType type) {
    return static_cast<std::uint32_t>(type);
}

class Resolver : public std::enable_shared_from_this<Resolver> {
  public:
    // (the resolver, none) on an answer; (none, DNS-SD code) on an error or the time-out.
    // Called once, on ResolverQueue; never after stop().
    using CompletionHandler =
        std::function<void(std::shared_ptr<Resolver> resolver, std::optional<std::int32_t> error)>;

    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

    static std::shared_ptr<Resolver> create(std::string hostname, ResolveType resolveType,
                                            bool firstResult, CompletionHandler completionHandler);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // True when the query runs; false when it could not be started or this resolver was started
    // before (a resolver is used once). After false no completion follows.
    bool start();
    // Ends the query and the deadline and deregisters; no completion follows.
    void stop();

    const std::string& hostname() const { return hostname_; }
    ResolveType resolveType() const { return resolveType_; }
    bool firstResult() const { return firstResult_; }

    // Safe from any thread (they enter ResolverQueue).
    std::vector<std::string> ipv4Result() const;
    std::vector<std::string> ipv6Result() const;
    bool cancelled() const;
    std::optional<std::int64_t> id() const;  // set while registered
    std::int64_t registeredId() const;       // the identifier this resolver was given, or -1

    // Settings, read by start().
    std::chrono::milliseconds timeout() const;
    void setTimeout(std::chrono::milliseconds timeout);
    // "host:port,..." of the DNS servers to ask; empty: the system configuration. Starts as
    // defaultNameServers().
    std::string nameServers() const;
    void setNameServers(std::string servers);

    // The servers every new resolver (and reverse look-up) asks; empty: the system configuration.
    static void setDefaultNameServers(std::string servers);
    static std::string defaultNameServers();

    // The query callback: finds the resolver registered under `identifier`, records the address
    // (IPv4 or IPv6; other families add nothing) and completes. Runs on ResolverQueue (entered
    // when called from elsewhere). An identifier that is not registered prints
    // "Error: Got some unknown resolver.".
    static void resolverCallback(std::int64_t identifier, std::int32_t errorCode,
                                 const sockaddr* address);

  private:
    Resolver(std::string hostname, ResolveType resolveType, bool firstResult,
             CompletionHandler completionHandler);
    bool startOnQueue();
    void stopOnQueue();
    void timedOut();
    void complete(std::shared_ptr<Resolver> resolver, std::optional<std::int32_t> error);

    const std::string hostname_;
    const ResolveType resolveType_;
    const bool firstResult_;
    // Everything below lives on ResolverQueue.
    std::vector<std::string> ipv4Result_;
    std::vector<std::string> ipv6Result_;
    bool cancelled_ = false;
    bool started_ = false;
    std::shared_ptr<dns::AresChannel> ref_;
    std::optional<std::int64_t> id_;
    std::int64_t registeredId_ = -1;
    CompletionHandler completionHandler_;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
    std::string nameServers_;
    std::shared_ptr<Timer> timer_;
};

// The process-wide registry of running resolvers. ResolverQueue only.
class SafeDict {
  public:
    static SafeDict& shared();
    std::map<std::int64_t, std::shared_ptr<Resolver>> dict;
    std::int64_t curr = 0;  // the next identifier; never reused
};

}  // namespace halvane
