#include "halvane/dns/detail/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "halvane/dns/detail/ares_channel.hpp"
#include "halvane/dns/detail/dns_service_error.hpp"
#include "halvane/dns/detail/resolver_queue.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

std::mutex& defaultServersMutex() {
    static std::mutex m;
    return m;
}
std::string& defaultServersSlot() {
    static std::string servers;
    return servers;
}

int familyOf(ResolveType type) {
    switch (type) {
        case ResolveType::ipv4:
            return AF_INET;
        case ResolveType::ipv6:
            return AF_INET6;
        case ResolveType::any:
            break;
    }
    return AF_UNSPEC;
}

// What the c-ares callback needs to find its resolver: the registry identifier only, never the
// resolver itself, so a callback that outlives the resolver cannot touch it.
struct QueryContext {
    std::int64_t identifier;
};

void addrinfoCallback(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    sockaddr_storage first{};
    bool haveAddress = false;
    if (result != nullptr) {
        // One answer completes the query: take the first address, as the first callback would.
        for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_addr != nullptr && node->ai_addrlen <= sizeof(first)) {
                std::memcpy(&first, node->ai_addr, node->ai_addrlen);
                haveAddress = true;
                break;
            }
        }
        ares_freeaddrinfo(result);
    }
    // Our own stop() cancels or destroys the channel; that is no outcome of the query.
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION)
        return;
    auto* context = static_cast<QueryContext*>(arg);
    Resolver::resolverCallback(context->identifier, dnssd::errorFromAresStatus(status),
                               haveAddress ? reinterpret_cast<const sockaddr*>(&first) : nullptr);
}

}  // namespace

std::optional<ResolveType> resolveTypeFromRawValue(std::uint32_t raw) {
    switch (raw) {
        case rawValue(ResolveType::ipv4):
            return ResolveType::ipv4;
        case rawValue(ResolveType::ipv6):
            return ResolveType::ipv6;
        case rawValue(ResolveType::any):
            return ResolveType::any;
        default:
            return std::nullopt;
    }
}

SafeDict& SafeDict::shared() {
    static SafeDict instance;
    return instance;
}

std::shared_ptr<Resolver> Resolver::create(std::string hostname, ResolveType resolveType,
                                           bool firstResult, CompletionHandler completionHandler) {
    return std::shared_ptr<Resolver>(
        new Resolver(std::move(hostname), resolveType, firstResult, std::move(completionHandler)));
}

Resolver::Resolver(std::string hostname, ResolveType resolveType, bool firstResult,
                   CompletionHandler completionHandler)
    : hostname_(std::move(hostname)),
      resolveType_(resolveType),
      firstResult_(firstResult),
      completionHandler_(std::move(completionHandler)),
      nameServers_(defaultNameServers()) {}

// A running resolver is held by SafeDict, so destruction only meets a stopped or unstarted one;
// its channel, if any, was handed to AresChannel::close already.
Resolver::~Resolver() = default;

bool Resolver::start() {
    bool started = false;
    ResolverQueue::shared().sync([&] { started = startOnQueue(); });
    return started;
}

bool Resolver::startOnQueue() {
    if (started_ || ref_)
        return false;
    started_ = true;

    auto& registry = SafeDict::shared();
    id_ = registry.curr;
    registeredId_ = registry.curr;
    registry.dict[registry.curr] = shared_from_this();
    registry.curr += 1;

    std::weak_ptr<Resolver> weak = weak_from_this();
    timer_ = Timer::scheduled(ResolverQueue::shared().executor(), timeout_, false, [weak] {
        if (auto self = weak.lock())
            self->timedOut();
    });

    auto channel = dns::AresChannel::create(nameServers_);
    if (!channel) {
        // Nothing will ever complete this resolver: release its registration at once.
        stopOnQueue();
        return false;
    }
    ref_ = channel.value();
    ref_->setContext(std::make_shared<QueryContext>(QueryContext{*id_}));

    ares_addrinfo_hints hints{};
    hints.ai_family = familyOf(resolveType_);
    // No RFC 6724 sorting: it would connect a UDP socket per address, and we keep one anyway.
    hints.ai_flags = ARES_AI_NOSORT;
    auto keep = ref_;
    ares_getaddrinfo(keep->get(), hostname_.c_str(), nullptr, &hints, &addrinfoCallback,
                     keep->context());
    // The callback may have run already (a numeric name, a name c-ares rejects): then the
    // resolver is complete and its channel is closing.
    if (ref_)
        ref_->kick();
    return true;
}

void Resolver::stop() {
    ResolverQueue::shared().sync([this] { stopOnQueue(); });
}

void Resolver::stopOnQueue() {
    cancelled_ = true;
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    if (ref_)
        dns::AresChannel::close(std::move(ref_));
    ref_.reset();
    if (id_) {
        // Erasing may drop the last reference to this resolver: keep it until we are done.
        auto keep = shared_from_this();
        SafeDict::shared().dict.erase(*id_);
        id_.reset();
    }
}

void Resolver::timedOut() {
    if (cancelled_)
        return;
    auto self = shared_from_this();
    stopOnQueue();
    complete(nullptr, dnssd::kTimeout);
}

void Resolver::complete(std::shared_ptr<Resolver> resolver, std::optional<std::int32_t> error) {
    // Moved out so the handler runs once and whatever it captured is released afterwards.
    auto handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    if (handler)
        handler(std::move(resolver), error);
}

void Resolver::resolverCallback(std::int64_t identifier, std::int32_t errorCode,
                                const sockaddr* address) {
    ResolverQueue::shared().sync([&] {
        auto& dict = SafeDict::shared().dict;
        auto it = dict.find(identifier);
        if (it == dict.end()) {
            // The log text is quoted as the scan has always written it, misspelling included.
            log::standardOutput("Error: Got some unknown resolver.");
            return;
        }
        auto resolver = it->second;
        if (resolver->cancelled_)
            return;
        if (errorCode != dnssd::kNoError) {
            resolver->stopOnQueue();
            resolver->complete(nullptr, errorCode);
            return;
        }
        if (address != nullptr && address->sa_family == AF_INET6) {
            char text[46] = {};
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr)
                resolver->ipv6Result_.emplace_back(text);
        } else if (address != nullptr && address->sa_family == AF_INET) {
            char text[16] = {};
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
            if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) != nullptr)
                resolver->ipv4Result_.emplace_back(text);
        }
        resolver->stopOnQueue();
        resolver->complete(resolver, std::nullopt);
    });
}

std::vector<std::string> Resolver::ipv4Result() const {
    std::vector<std::string> out;
    ResolverQueue::shared().sync([&] { out = ipv4Result_; });
    return out;
}

std::vector<std::string> Resolver::ipv6Result() const {
    std::vector<std::string> out;
    ResolverQueue::shared().sync([&] { out = ipv6Result_; });
    return out;
}

bool Resolver::cancelled() const {
    bool out = false;
    ResolverQueue::shared().sync([&] { out = cancelled_; });
    return out;
}

std::optional<std::int64_t> Resolver::id() const {
    std::optional<std::int64_t> out;
    ResolverQueue::shared().sync([&] { out = id_; });
    return out;
}

std::int64_t Resolver::registeredId() const {
    std::int64_t out = -1;
    ResolverQueue::shared().sync([&] { out = registeredId_; });
    return out;
}

std::chrono::milliseconds Resolver::timeout() const {
    std::chrono::milliseconds out{};
    ResolverQueue::shared().sync([&] { out = timeout_; });
    return out;
}

void Resolver::setTimeout(std::chrono::milliseconds timeout) {
    ResolverQueue::shared().sync([&] { timeout_ = timeout; });
}

std::string Resolver::nameServers() const {
    std::string out;
    ResolverQueue::shared().sync([&] { out = nameServers_; });
    return out;
}

void Resolver::setNameServers(std::string servers) {
    ResolverQueue::shared().sync([&] { nameServers_ = std::move(servers); });
}

void Resolver::setDefaultNameServers(std::string servers) {
    std::lock_guard lock(defaultServersMutex());
    defaultServersSlot() = std::move(servers);
}

std::string Resolver::defaultNameServers() {
    std::lock_guard lock(defaultServersMutex());
    return defaultServersSlot();
}

}  // namespace halvane
