#include "halvane/lanscan/detail/mdns_browse_session.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "halvane/base/text.hpp"

namespace halvane {
namespace {

using mdns::DomainName;
using mdns::RecordType;
using namespace std::chrono_literals;

constexpr auto askAgainAfter = 1s;

std::string formatIPv4(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

bool isType(const mdns::ResourceRecord& r, RecordType type) {
    return r.type == static_cast<std::uint16_t>(type) && r.rrclass == mdns::classIn;
}

bool askedRecently(const std::optional<MDNSBrowseSession::Clock::time_point>& at,
                   MDNSBrowseSession::Clock::time_point now) {
    return at && now - *at < askAgainAfter;
}

// "Office Printer._ipp._tcp.local" with its SRV data -> the instance, "_ipp._tcp", the host.
MDNSServiceFound serviceOf(const mdns::DomainName& name, const mdns::SrvData& srv,
                           const std::string& address) {
    MDNSServiceFound found;
    found.instance = name.labels.front();
    for (std::size_t i = 1; i + 1 < name.labels.size(); ++i)
        found.type += (found.type.empty() ? "" : ".") + name.labels[i];
    found.type = toValidUtf8(found.type);
    std::string host = srv.target.text();
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    found.host = toValidUtf8(host);
    found.address = address;
    found.port = srv.port;
    return found;
}

}  // namespace

const std::vector<DomainName>& MDNSBrowseSession::serviceTypeNames() {
    static const std::vector<DomainName> names = [] {
        std::vector<DomainName> out;
        for (auto type : mdnsServiceTypes)
            out.push_back(
                DomainName::fromDotted(std::string(type) + "." + std::string(mdnsDomain)));
        return out;
    }();
    return names;
}

MDNSBrowseSession::MDNSBrowseSession(Clock::time_point start, Clock::duration resolveTimeout,
                                     bool allTypes)
    : resolveTimeout_(resolveTimeout),
      allTypes_(allTypes),
      types_(serviceTypeNames()),
      browseTimes_{start, start + 1s, start + 3s} {
    for (auto& type : types_)
        type = type.folded();
}

bool MDNSBrowseSession::isBrowsedType(const DomainName& folded) const {
    return std::find(types_.begin(), types_.end(), folded) != types_.end();
}

std::vector<MDNSBrowseSession::Query> MDNSBrowseSession::due(Clock::time_point now) {
    expire(now);
    std::vector<Query> out;
    const auto ptr = static_cast<std::uint16_t>(RecordType::ptr);
    bool roundSent = false;
    while (browsesSent_ < browseTimes_.size() && browseTimes_[browsesSent_] <= now) {
        const auto& types = serviceTypeNames();
        for (std::size_t i = 0; i < types.size(); ++i) {
            Query q{{types[i], ptr}, std::nullopt};
            if (browsesSent_ == 0)
                q.startsSearch = i;
            out.push_back(std::move(q));
        }
        // The learnt types and the question that names them, once per round.
        for (std::size_t i = serviceTypeNames().size(); i < types_.size(); ++i)
            out.push_back({{types_[i], ptr}, std::nullopt});
        if (allTypes_)
            out.push_back({{DomainName::fromDotted(serviceTypesName), ptr}, std::nullopt});
        ++browsesSent_;
        roundSent = true;
    }
    // A type just learnt is browsed at once, not at the next round.
    if (!roundSent) {
        for (const auto& type : typesToAsk_)
            out.push_back({{type, ptr}, std::nullopt});
    }
    typesToAsk_.clear();
    for (auto& instance : resolving_) {
        if (instance.state != State::resolving)
            continue;
        auto srv = srvByInstance_.find(instance.key);
        if (srv == srvByInstance_.end()) {
            if (!askedRecently(instance.askedSrvAt, now)) {
                out.push_back({{instance.name, static_cast<std::uint16_t>(RecordType::srv)}, {}});
                instance.askedSrvAt = now;
            }
        } else if (addressesOfTarget(instance) == nullptr &&
                   !askedRecently(instance.askedAddressAt, now)) {
            out.push_back({{srv->second.target, static_cast<std::uint16_t>(RecordType::a)}, {}});
            instance.askedAddressAt = now;
        }
    }
    return out;
}

void MDNSBrowseSession::handle(const mdns::DnsMessage& response, Clock::time_point now) {
    expire(now);
    // python-zeroconf puts SRV, TXT and A into the Additional section, Avahi everything into the
    // Answer section: both count.
    for (const auto& record : response.answers)
        absorb(record);
    for (const auto& record : response.additionals)
        absorb(record);
    for (const auto* section : {&response.answers, &response.additionals}) {
        for (const auto& record : *section)
            found(record, now);
    }
    resolve();
}

void MDNSBrowseSession::learnType(const mdns::ResourceRecord& record, Clock::time_point now) {
    const auto* ptr = std::get_if<mdns::PtrData>(&record.data);
    // "_labcustom._tcp.local": a service label, "_tcp" or "_udp", then the domain.
    if (ptr == nullptr || ptr->target.labels.size() < 3)
        return;
    auto type = ptr->target.folded();
    const auto& labels = type.labels;
    const auto& protocol = labels[labels.size() - 2];
    if (labels.front().empty() || labels.front()[0] != '_' ||
        (protocol != "_tcp" && protocol != "_udp") || labels.back() != "local" ||
        isBrowsedType(type) || types_.size() >= serviceTypeNames().size() + maxLearntTypes) {
        return;
    }
    types_.push_back(type);
    typesToAsk_.push_back(std::move(type));
    lastNewAt_ = now;
}

void MDNSBrowseSession::found(const mdns::ResourceRecord& record, Clock::time_point now) {
    if (!isType(record, RecordType::ptr) || record.ttl == 0)  // ttl 0: a goodbye
        return;
    const auto name = record.name.folded();
    if (allTypes_ && name == DomainName::fromDotted(serviceTypesName)) {
        learnType(record, now);
        return;
    }
    if (!isBrowsedType(name))
        return;
    const auto* ptr = std::get_if<mdns::PtrData>(&record.data);
    if (ptr == nullptr || ptr->target.labels.empty() || resolving_.size() >= maxInstances)
        return;
    const auto& target = ptr->target;
    auto key = target.folded();
    bool known = std::any_of(resolving_.begin(), resolving_.end(),
                             [&](const Instance& i) { return i.key == key; });
    if (known)  // a browser reports each instance once
        return;
    resolving_.push_back({target, key, now, std::nullopt, std::nullopt, State::resolving});
    ++stats_.found;
    lastNewAt_ = now;
}

bool MDNSBrowseSession::settled(Clock::time_point now) const {
    if (browsesSent_ < 2 || !typesToAsk_.empty())
        return false;
    const auto round = browseTimes_[browsesSent_ - 1];
    if (now < round + roundWindow || (lastNewAt_ && *lastNewAt_ >= round))
        return false;
    return std::none_of(resolving_.begin(), resolving_.end(),
                        [&](const Instance& i) { return i.state == State::resolving; });
}

std::map<std::string, std::string> MDNSBrowseSession::takeNamesByIP() {
    return std::exchange(namesByIP_, {});
}

std::vector<MDNSServiceFound> MDNSBrowseSession::takeServices() {
    // A TXT record may come after the instance resolved: each service takes what is known now.
    for (std::size_t i = 0; i < services_.size() && i < serviceKeys_.size(); ++i) {
        if (auto txt = txtByInstance_.find(serviceKeys_[i]); txt != txtByInstance_.end())
            services_[i].txt = txt->second;
    }
    serviceKeys_.clear();
    return std::exchange(services_, {});
}

void MDNSBrowseSession::absorb(const mdns::ResourceRecord& record) {
    if (record.ttl == 0)
        return;
    if (const auto* srv = std::get_if<mdns::SrvData>(&record.data);
        srv != nullptr && isType(record, RecordType::srv)) {
        auto key = record.name.folded();
        if (srvByInstance_.size() < maxCachedNames || srvByInstance_.contains(key))
            srvByInstance_[key] = *srv;
    } else if (const auto* other = std::get_if<mdns::OtherData>(&record.data);
               other != nullptr && isType(record, RecordType::txt)) {
        auto key = record.name.folded();
        if (txtByInstance_.size() >= maxCachedNames && !txtByInstance_.contains(key))
            return;
        // Printed and written as JSON: only what is UTF-8 is kept.
        std::vector<std::string> strings;
        for (auto& text : mdns::txtStrings(other->bytes)) {
            if (isValidUtf8(text))
                strings.push_back(std::move(text));
        }
        txtByInstance_[key] = std::move(strings);
    } else if (const auto* a = std::get_if<mdns::AData>(&record.data);
               a != nullptr && isType(record, RecordType::a)) {
        auto key = record.name.folded();
        if (ipv4ByHost_.size() >= maxCachedNames && !ipv4ByHost_.contains(key))
            return;
        auto& list = ipv4ByHost_[key];
        const auto& address = a->address;
        if (std::find(list.begin(), list.end(), address) == list.end() && list.size() < 16)
            list.push_back(address);
    }
}

const std::vector<std::array<std::uint8_t, 4>>* MDNSBrowseSession::addressesOfTarget(
    const Instance& instance) const {
    auto srv = srvByInstance_.find(instance.key);
    if (srv == srvByInstance_.end())
        return nullptr;
    auto host = ipv4ByHost_.find(srv->second.target.folded());
    if (host == ipv4ByHost_.end() || host->second.empty())
        return nullptr;
    return &host->second;
}

void MDNSBrowseSession::expire(Clock::time_point now) {
    for (auto& instance : resolving_) {
        if (instance.state == State::resolving && now - instance.foundAt >= resolveTimeout_) {
            instance.state = State::failed;  // did not resolve: nothing recorded
            ++stats_.failed;
        }
    }
}

void MDNSBrowseSession::resolve() {
    // In the order found, so that of two services on one address the earlier one names it when
    // both resolve from the same response.
    for (auto& instance : resolving_) {
        if (instance.state != State::resolving)
            continue;
        const auto* addresses = addressesOfTarget(instance);
        if (addresses == nullptr)
            continue;
        instance.state = State::resolved;
        ++stats_.resolved;
        const std::string& name = instance.name.labels.front();
        // Names go into the JSON report: bytes that are not UTF-8 cannot be written there.
        if (!isValidUtf8(name))
            continue;
        const std::string address = formatIPv4(addresses->front());
        namesByIP_.try_emplace(address, name);
        services_.push_back(serviceOf(instance.name, srvByInstance_.at(instance.key), address));
        serviceKeys_.push_back(instance.key);
    }
}

}  // namespace halvane
