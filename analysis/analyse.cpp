#include "analysis/analyse.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "analysis/addresses.hpp"
#include "analysis/figures.hpp"
#include "analysis/responsiveness.hpp"
#include "analysis/rules.hpp"

namespace halvane::analysis {

namespace {

// Texts the scan writes where it learned nothing; they are not values.
constexpr std::string_view kNoMac = "XX:XX:XX:XX:XX:XX";
constexpr std::string_view kUnknown = "Unknown";
constexpr std::string_view kNotFound = "Not Found";
// The quality entry the scan adds for the router.
constexpr std::string_view kRouterQualityName = "Others";

std::optional<std::string> text(const std::optional<std::string>& value) {
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::optional<std::string> text(const std::string& value) {
    return text(std::optional<std::string>(value));
}

// A text that is the scan's "nothing learned" placeholder is absent.
std::optional<std::string> known(const std::optional<std::string>& value,
                                 std::string_view placeholder) {
    if (value && *value == placeholder)
        return std::nullopt;
    return text(value);
}

std::optional<double> number(const std::optional<double>& value) {
    if (!value || !usable(*value))
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> portNumber(std::string_view port) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 0 ||
        value > 65535) {
        return std::nullopt;
    }
    return value;
}

std::string formatNumber(double value) {
    return fmt::format("{:.4g}", value);
}

// What the scan left for the rules, read once.
struct Facts {
    std::optional<std::string> router;  // the router's address
    std::optional<double> download;     // Mbit/s, measured: the record's mean
    std::optional<double> upload;
    std::optional<double> finalDownload;  // the last sample: the figure a person sees
    std::optional<double> finalUpload;
    std::vector<double> downloadSegments;
    std::vector<double> uploadSegments;
    std::vector<HLVDNSQuality> hosts;
    std::vector<HLVLocalConnectedDevice> devices;
    std::optional<double> routerLossPercent;
    std::optional<double> internetLatencyMs;  // median of the Internet hosts' averages
};

constexpr std::string_view kNotMeasured = "Not measured";
constexpr std::string_view kHeadAnswered = "answered";

HLVQualityColor grey(std::string_view label) {
    return HLVQualityColor{std::string(label), std::string(rules::kGrey)};
}

// A series is judged only when it was measured; otherwise the reason it was not, if known.
struct Judgement {
    HLVQualityColor colour;
    std::optional<std::string> reason;
};

Judgement notMeasured(std::optional<std::string> reason) {
    return {grey(kNotMeasured), std::move(reason)};
}

// Nothing counted, or counts that contradict themselves, are no measurement.
std::optional<Judgement> unmeasured(const PingFigures& f) {
    if (!f.consistent)
        return notMeasured("inconsistent counts");
    if (f.sent && *f.sent == 0)
        return notMeasured("not pinged");
    return std::nullopt;
}

std::vector<double> segments(const std::vector<double>& values) {
    std::vector<double> out;
    for (double v : values) {
        if (usable(v))
            out.push_back(v);
    }
    return out;
}

// A mean of 0 with no segments is the speed test's "nothing counted", not a measured 0.
std::optional<double> rate(const std::optional<double>& mean, const std::vector<double>& parts) {
    auto value = number(mean);
    if (value && *value == 0 && parts.empty())
        return std::nullopt;
    return value;
}

bool isRouterQuality(const QualityResult& result, const std::optional<std::string>& router) {
    return result.dnsName == kRouterQualityName || (router && result.dnsIP == *router);
}

Judgement judgeHost(const QualityResult& result, const PingFigures& f, bool isRouter) {
    // A host whose web probe got no answer was never pinged.
    if (result.headOutcome && *result.headOutcome != kHeadAnswered)
        return notMeasured(text(result.headOutcome).value_or("no web answer"));
    if (auto none = unmeasured(f))
        return *none;
    // It answered the web probe: silence to ping is its own choice, not a fault of the line.
    if (f.values.empty() && result.headOutcome)
        return {grey("Does not answer ping"), std::nullopt};
    // The router is one hop of the home network away: judged as the home network is.
    return {qualityColor(f, isRouter ? lanBounds() : internetBounds()), std::nullopt};
}

HLVDNSQuality qualityHost(const QualityResult& result, const std::optional<std::string>& router) {
    bool isRouter = isRouterQuality(result, router);
    PingFigures f = pingFigures(result.pingValues, result.packetsDropped, result.numPacketsSent);
    HLVDNSQuality q;
    q.dnsName = known(result.dnsName, kUnknown);
    q.dnsIP = text(result.dnsIP);
    q.packetsDropped = f.dropped;
    q.numPacketsSent = f.sent;
    q.pingValues = f.values;
    q.isSubscriberRouter = isRouter;
    q.jitter = f.jitter;
    q.averagePingTime = f.average;
    Judgement judged = judgeHost(result, f, isRouter);
    if (result.headOutcome && *result.headOutcome != kHeadAnswered) {
        // Never pinged: its counts are the pinger's starting values, not a measurement.
        q.packetsDropped.reset();
        q.numPacketsSent.reset();
        q.pingValues.reset();
    }
    q.connectionQualityColor = judged.colour;
    q.notMeasuredReason = judged.reason;
    q.layerRanking = isRouter ? 1 : 2;
    return q;
}

bool isTcpOnly(const LocalDevice& device) {
    return device.numPacketsSent == rules::kTcpOnlyProbeCount;
}

HLVLocalConnectedDevice localDevice(const LocalDevice& device,
                                    const std::optional<std::string>& router) {
    HLVLocalConnectedDevice d;
    d.deviceName = known(device.deviceName, kUnknown);
    d.deviceIP = text(device.deviceIP);
    d.deviceMacAddress = known(device.deviceMacAddress, kNoMac);
    d.manufacturer = known(device.manufacturer, kUnknown);
    d.isSubscriberPhone = device.isSubscriberPhone;
    if (router && d.deviceIP)
        d.isSubscriberRouter = *d.deviceIP == *router;
    if (isTcpOnly(device)) {
        // One TCP connect showed the device is there; its time is no echo round trip.
        d.connectionQualityColor = grey(kNotMeasured);
        return d;
    }
    if (device.isSubscriberPhone.value_or(false)) {
        // The scanning device pinging itself measures no network.
        d.connectionQualityColor = grey("Not rated");
        return d;
    }
    PingFigures f = pingFigures(device.pingValues, device.packetsDropped, device.numPacketsSent);
    d.packetsDropped = f.dropped;
    d.numPacketsSent = f.sent;
    d.pingValues = f.values;
    d.averagePingTime = f.average;
    if (auto none = unmeasured(f)) {
        d.connectionQualityColor = none->colour;
        d.notMeasuredReason = none->reason;
    } else if (f.values.empty()) {
        // The sweep, ARP or TCP found it on the network: it is there, it just ignores ping.
        d.connectionQualityColor = grey("Does not answer ping");
    } else {
        d.connectionQualityColor = qualityColor(f, lanBounds());
    }
    return d;
}

std::optional<double> median(std::vector<double> values) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[mid];
    return twoDecimals((values[mid - 1] + values[mid]) / 2);
}

Facts readFacts(const Report& report) {
    Facts facts;
    facts.router = text(report.routerIPAddress);
    facts.downloadSegments = segments(report.networkSpeedDownSegments);
    facts.uploadSegments = segments(report.networkSpeedUpSegments);
    facts.download = rate(report.networkSpeedDown, facts.downloadSegments);
    facts.upload = rate(report.networkSpeedUp, facts.uploadSegments);
    // Each ndt7 sample is a running figure since its direction began: the last one is the
    // test's result; the mean of them weights the slow start.
    facts.finalDownload =
        facts.downloadSegments.empty() ? facts.download : facts.downloadSegments.back();
    facts.finalUpload = facts.uploadSegments.empty() ? facts.upload : facts.uploadSegments.back();

    std::vector<double> internetAverages;
    for (const auto& result : report.dnsRawPingResults) {
        facts.hosts.push_back(qualityHost(result, facts.router));
        const auto& host = facts.hosts.back();
        if (host.connectionQualityColor && host.connectionQualityColor->color == rules::kGrey)
            continue;  // not measured: it tells nothing about the line
        if (host.isSubscriberRouter.value_or(false)) {
            if (!facts.routerLossPercent) {
                facts.routerLossPercent =
                    pingFigures(result.pingValues, result.packetsDropped, result.numPacketsSent)
                        .lossPercent;
            }
        } else if (host.averagePingTime) {
            internetAverages.push_back(*host.averagePingTime);
        }
    }
    // One or two hosts have no typical value: one far host would decide.
    if (static_cast<std::int64_t>(internetAverages.size()) >= rules::kHighLatencyMinHosts)
        facts.internetLatencyMs = median(internetAverages);

    for (const auto& device : report.localDevices) {
        facts.devices.push_back(localDevice(device, facts.router));
        // Without a quality entry for the router, its device entry tells the loss.
        const auto& entry = facts.devices.back();
        if (!facts.routerLossPercent && entry.isSubscriberRouter.value_or(false) &&
            entry.connectionQualityColor && entry.connectionQualityColor->color != rules::kGrey) {
            facts.routerLossPercent =
                pingFigures(device.pingValues, device.packetsDropped, device.numPacketsSent)
                    .lossPercent;
        }
    }
    return facts;
}

std::optional<HLVInternetSpeed> internetSpeed(const Facts& facts) {
    if (!facts.download && !facts.upload && facts.downloadSegments.empty() &&
        facts.uploadSegments.empty()) {
        return std::nullopt;
    }
    HLVInternetSpeed speed;
    speed.networkSpeedDown = facts.download;
    speed.networkSpeedUp = facts.upload;
    speed.networkSpeedDownSegments = facts.downloadSegments;
    speed.networkSpeedUpSegments = facts.uploadSegments;
    speed.networkSpeedDownFinal = facts.finalDownload;
    speed.networkSpeedUpFinal = facts.finalUpload;
    if (facts.finalDownload) {
        HLVQualityColor band = speedQuality(*facts.finalDownload, facts.finalUpload);
        speed.connectionQuality = std::map<std::string, std::string>{{*band.quality, *band.color}};
    }
    return speed;
}

// Topology: the private and shared hops a trace meets before its first public one.
// A list in first-seen order without repeats; a set keeps long records linear.
class UniqueList {
  public:
    void add(const std::string& value) {
        if (seen_.insert(value).second)
            items_.push_back(value);
    }
    const std::vector<std::string>& items() const { return items_; }

  private:
    std::set<std::string> seen_;
    std::vector<std::string> items_;
};

struct PathFacts {
    UniqueList otherRouters;        // besides the router
    UniqueList natHops;             // where addresses are translated
    bool homeNat = false;           // a second translator on the home side
    bool providerNat = false;       // the provider's own NAT (shared or DS-Lite space)
    std::optional<bool> doubleNat;  // absent: the record cannot tell
};

bool privateOrProvider(AddressKind kind) {
    return kind == AddressKind::privateUse || providerNatSpace(kind);
}

// The hops of one trace before its first public one, each address once (a router that answers
// two probes of a trace is still one hop), leaving out the trace's destination.
struct InnerHops {
    std::vector<std::string> hops;
    bool reachedPublic = false;
};

InnerHops innerHops(const Trace& trace) {
    InnerHops inner;
    std::set<std::string> seen;
    for (const auto& hop : trace.hops) {
        AddressKind kind = addressKind(hop.dnsIP);
        if (kind == AddressKind::publicUse) {
            inner.reachedPublic = true;
            break;
        }
        // The destination itself is no router on the way.
        if (privateOrProvider(kind) && hop.dnsIP != trace.dnsDestinationIP &&
            seen.insert(hop.dnsIP).second) {
            inner.hops.push_back(hop.dnsIP);
        }
    }
    return inner;
}

// What one trace that reached the Internet says: the home router is the router's address (or,
// without it, the first private hop). A private hop right behind it is a second translator at
// home; a shared or DS-Lite hop is the provider's NAT, and every hop behind that is inside the
// provider's network, where private addresses are the provider's own and say nothing of NAT.
void readTrace(const InnerHops& inner, const std::optional<std::string>& router, PathFacts& facts) {
    for (const auto& ip : inner.hops) {
        if (!router || ip != *router)
            facts.otherRouters.add(ip);
    }
    std::size_t next = 0;
    auto own = router ? std::find(inner.hops.begin(), inner.hops.end(), *router) : inner.hops.end();
    if (own != inner.hops.end()) {
        next = static_cast<std::size_t>(own - inner.hops.begin()) + 1;
    } else if (!inner.hops.empty() && addressKind(inner.hops.front()) == AddressKind::privateUse) {
        next = 1;
    }
    std::string home = next > 0 ? inner.hops[next - 1] : std::string();
    for (std::size_t i = next; i < inner.hops.size(); ++i) {
        AddressKind kind = addressKind(inner.hops[i]);
        if (providerNatSpace(kind)) {
            if (!home.empty())
                facts.natHops.add(home);
            facts.natHops.add(inner.hops[i]);
            facts.providerNat = true;
            return;
        }
        if (i == next && !home.empty()) {
            facts.natHops.add(home);
            facts.natHops.add(inner.hops[i]);
            facts.homeNat = true;
        }
    }
}

// The router's WAN address, where the record has it, settles whether there is NAT beyond the
// router: false when it is the public address itself, true when it is private, shared or DS-Lite
// space. Absent when it settles nothing.
std::optional<bool> wanSaysNat(const Report& report) {
    auto wan = text(report.routerWanIPAddress);
    if (!wan)
        return std::nullopt;
    AddressKind kind = addressKind(*wan);
    if (kind == AddressKind::publicUse) {
        if (report.userPublicIpAddress && *report.userPublicIpAddress == *wan)
            return false;
        return std::nullopt;
    }
    if (privateOrProvider(kind)) {
        if (report.userPublicIpAddress && *report.userPublicIpAddress == *wan)
            return std::nullopt;  // the record contradicts itself
        return true;
    }
    return std::nullopt;
}

PathFacts pathFacts(const Report& report, const std::optional<std::string>& router) {
    PathFacts facts;
    bool anyPublic = false;
    for (const auto& trace : report.traceroute) {
        InnerHops inner = innerHops(trace);
        // A trace that never left private space may simply end at a private destination.
        if (!inner.reachedPublic)
            continue;
        anyPublic = true;
        readTrace(inner, router, facts);
    }
    if (anyPublic)
        facts.doubleNat = facts.homeNat || facts.providerNat;

    auto wan = wanSaysNat(report);
    if (!wan)
        return facts;
    facts.doubleNat = *wan;
    if (!*wan) {
        // The router holds the public address: private hops behind it are the provider's.
        facts.homeNat = facts.providerNat = false;
        facts.natHops = UniqueList();
        return facts;
    }
    AddressKind kind = addressKind(*report.routerWanIPAddress);
    if (providerNatSpace(kind)) {
        facts.homeNat = false;  // the router's own upstream is the provider's NAT
        facts.providerNat = true;
    } else if (!facts.homeNat) {
        facts.providerNat = true;  // a private WAN address and no second router seen at home
    }
    if (router && facts.natHops.items().empty())
        facts.natHops.add(*router);
    return facts;
}

std::optional<HLVNetworkTopology> networkTopology(const Report& report, const Facts& facts,
                                                  const PathFacts& path) {
    if (!facts.router && report.traceroute.empty() && !path.doubleNat)
        return std::nullopt;
    HLVNetworkTopology topology;
    topology.routerIPAddress = facts.router;
    if (!report.traceroute.empty())
        topology.otherRouters = path.otherRouters.items();
    if (path.doubleNat) {
        HLVDoubleNat nat{*path.doubleNat, path.natHops.items(), std::nullopt};
        if (path.homeNat)
            nat.natLocation = "home";
        else if (path.providerNat)
            nat.natLocation = "provider";
        topology.doubleNatDetected = nat;
    }
    return topology;
}

std::optional<HLVCustomerRouterDetails> routerDetails(const Report& report, const Facts& facts) {
    HLVCustomerRouterDetails r;
    r.make = text(report.make);
    r.model = text(report.model);
    r.routerIPAddress = facts.router;
    r.manufacturer = text(report.manufacturer);
    r.hostname = text(report.hostname);
    r.modelDescription = text(report.modelDescription);
    r.friendlyName = text(report.friendlyName);
    r.deviceType = text(report.deviceType);
    r.routerWanIPAddress = text(report.routerWanIPAddress);
    for (const auto& device : facts.devices) {
        if (device.isSubscriberRouter.value_or(false) && device.deviceMacAddress) {
            r.routerMacAddress = device.deviceMacAddress;
            break;
        }
    }
    // Without a device entry, the gateway's MAC from the neighbour table.
    if (!r.routerMacAddress)
        r.routerMacAddress = known(report.routerMacAddress, kNoMac);
    if (r == HLVCustomerRouterDetails{})
        return std::nullopt;
    return r;
}

std::optional<HLVWifiNetworkResult> wifiNetwork(const Report& report) {
    if (report.ssids.empty())
        return std::nullopt;
    const SSID& ssid = report.ssids.front();
    HLVWifiNetworkResult wifi;
    wifi.ssid = known(ssid.ssid, kNotFound);
    wifi.ssidIP = text(ssid.ssidIp);
    wifi.bssid = known(ssid.bssid, kNotFound);
    if (wifi == HLVWifiNetworkResult{})
        return std::nullopt;
    return wifi;
}

std::optional<HLVSDKDetails> sdkDetails(const Report& report) {
    HLVSDKDetails sdk;
    sdk.start = text(report.start);
    if (report.duration >= 0)
        sdk.duration = report.duration;
    sdk.platform = text(report.platform);
    sdk.app = text(report.app);
    sdk.kestrelSDK = text(report.kestrelSDK);
    sdk.userPublicUpAddress = text(report.userPublicIpAddress);
    auto latitude = report.gpsLatitude;
    auto longitude = report.gpsLongitude;
    if (latitude && std::isfinite(*latitude) && std::fabs(*latitude) <= 90)
        sdk.gpsLatitude = latitude;
    if (longitude && std::isfinite(*longitude) && std::fabs(*longitude) <= 180)
        sdk.gpsLongitude = longitude;
    if (sdk == HLVSDKDetails{})
        return std::nullopt;
    return sdk;
}

std::optional<HLVCustomerDetails> customerDetails(const Report& report) {
    HLVCustomerDetails customer;
    customer.key = text(report.key);
    customer.lastKnownPublicIP = text(report.lastKnownPublicIP);
    if (customer == HLVCustomerDetails{})
        return std::nullopt;
    return customer;
}

std::optional<std::vector<HLVTracerouteResultEntry>> traceroutes(const Report& report) {
    if (report.traceroute.empty())
        return std::nullopt;
    std::vector<HLVTracerouteResultEntry> out;
    for (const auto& trace : report.traceroute) {
        HLVTracerouteResultEntry entry;
        entry.dnsDestinationIP = text(trace.dnsDestinationIP);
        entry.hops.emplace();
        for (const auto& hop : trace.hops) {
            HLVTracerouteHop h;
            h.dnsIP = text(hop.dnsIP);
            h.dnsName = text(hop.dnsName);
            h.rttValues.emplace();
            for (auto rtt : hop.rttValues) {
                if (rtt >= 0)
                    h.rttValues->push_back(rtt);
            }
            if (hop.rttMs) {
                h.rttMs.emplace();
                for (const auto& rtt : *hop.rttMs) {
                    // A probe without answer, or a time that is none, stays null.
                    h.rttMs->push_back(rtt && usable(*rtt) ? rtt : std::nullopt);
                }
            }
            h.hopName = text(hop.hopName);
            entry.hops->push_back(std::move(h));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Alerts and actions, in the order of the rule list in docs/analysis.md.
class Findings {
  public:
    void alert(std::string type, std::string value) {
        alerts_.push_back(HLVReportAlert{std::move(type), std::move(value), "warning"});
    }
    // Worth knowing, nothing wrong.
    void information(std::string type, std::string value) {
        alerts_.push_back(HLVReportAlert{std::move(type), std::move(value), "information"});
    }
    void action(std::string type, std::string value) {
        actions_.push_back(HLVReportAction{std::move(type), std::move(value)});
    }
    const std::vector<HLVReportAlert>& alerts() const { return alerts_; }
    const std::vector<HLVReportAction>& actions() const { return actions_; }

  private:
    std::vector<HLVReportAlert> alerts_;
    std::vector<HLVReportAction> actions_;
};

bool telnetOpen(const Report& report) {
    for (const auto& port : report.portChecks) {
        if (port.portStatus && port.portType == "TCP" &&
            portNumber(port.port) == rules::kTelnetPort)
            return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ", ";
        out += item;
    }
    return out;
}

// Connectivity alerts: also listed in the connectivity section.
std::vector<HLVReportAlert> connectivityAlerts(const Report& report) {
    std::vector<HLVReportAlert> alerts;
    std::vector<std::string> down;
    for (const auto& server : report.serverConnectivity) {
        if (!server.serverStatus)
            down.push_back(server.name.empty() ? std::string("(unnamed)") : server.name);
    }
    if (!down.empty()) {
        alerts.push_back({"servers_unreachable",
                          fmt::format("{} of {} servers did not answer: {}.", down.size(),
                                      report.serverConnectivity.size(), joined(down)),
                          "warning"});
    }
    // The look-ups run after the server and port checks; without those the step left nothing.
    bool stepRan = !report.serverConnectivity.empty() || !report.portChecks.empty() ||
                   !report.dnsLookup.empty();
    std::set<std::string> resolved;
    for (const auto& lookup : report.dnsLookup) {
        if (!lookup.dnsIP.empty() && !lookup.alias.empty())
            resolved.insert(lookup.alias);
    }
    auto count = static_cast<std::int64_t>(resolved.size());
    if (stepRan && count < rules::kLookupTargets) {
        alerts.push_back({"dns_lookup_failed",
                          fmt::format("Only {} of the {} test names resolved: name look-ups "
                                      "are failing or slow.",
                                      count, rules::kLookupTargets),
                          "warning"});
    }
    if (telnetOpen(report)) {
        alerts.push_back({"telnet_open",
                          "The router accepts telnet connections (TCP port 23), an unencrypted "
                          "remote login.",
                          "warning"});
    }
    return alerts;
}

std::optional<HLVBasicConnectivity> basicConnectivity(const Report& report,
                                                      const std::vector<HLVReportAlert>& alerts) {
    if (report.serverConnectivity.empty() && report.portChecks.empty() &&
        report.dnsLookup.empty()) {
        return std::nullopt;
    }
    HLVBasicConnectivity basic;
    HLVConnectivitySummary summary;

    basic.serverConnectivity.emplace();
    basic.servers.emplace();
    std::size_t reached = 0;
    for (const auto& server : report.serverConnectivity) {
        basic.serverConnectivity->push_back({text(server.name), server.serverStatus});
        if (auto name = text(server.name))
            basic.servers->push_back(*name);
        reached += server.serverStatus ? 1 : 0;
    }
    if (!report.serverConnectivity.empty()) {
        std::size_t all = report.serverConnectivity.size();
        double percent = static_cast<double>(reached) * 100.0 / static_cast<double>(all);
        std::string_view colour = reached == all                            ? rules::kGreen
                                  : percent >= rules::kServersOrangePercent ? rules::kOrange
                                                                            : rules::kRed;
        summary.serverConnectivity =
            HLVStatusColor{fmt::format("{} of {} reachable", reached, all), std::string(colour)};
    }

    basic.portChecks.emplace();
    std::vector<std::int64_t> tcpOpen;
    std::vector<std::int64_t> udpOpen;
    bool udpKnown = false;
    std::size_t tcpChecked = 0;
    for (const auto& port : report.portChecks) {
        auto number = portNumber(port.port);
        basic.portChecks->push_back({number, text(port.portType), text(port.description),
                                     port.portStatus, text(port.portState)});
        // A UDP check is open only when something answered: older records, without
        // `port_state`, reported open whenever the path was usable, which shows nothing.
        if (port.portType == "UDP" && number && port.portState) {
            udpKnown = true;
            if (*port.portState == "open")
                udpOpen.push_back(*number);
        }
        // Only "TCP" selects a TCP check.
        if (port.portType == "TCP" && number) {
            ++tcpChecked;
            if (port.portStatus)
                tcpOpen.push_back(*number);
        }
    }
    if (tcpChecked > 0) {
        bool telnet =
            std::find(tcpOpen.begin(), tcpOpen.end(), rules::kTelnetPort) != tcpOpen.end();
        summary.portChecks =
            HLVStatusColor{fmt::format("{} of {} TCP ports open", tcpOpen.size(), tcpChecked),
                           std::string(telnet ? rules::kRed : rules::kGrey)};
        basic.tcp = tcpOpen;
    }
    if (udpKnown)
        basic.udp = udpOpen;

    basic.dnsLookup.emplace();
    summary.dnsLookup.emplace();
    for (const auto& lookup : report.dnsLookup) {
        basic.dnsLookup->push_back(
            {text(lookup.dnsIP), text(lookup.alias), text(lookup.reverseDNS)});
        if (!lookup.alias.empty() && !lookup.dnsIP.empty())
            summary.dnsLookup->push_back(
                fmt::format("{} resolved to {}", lookup.alias, lookup.dnsIP));
    }
    basic.summary = summary;
    basic.alerts = alerts;
    return basic;
}

void pathFindings(const PathFacts& path, Findings& findings) {
    std::string where =
        path.natHops.items().empty() ? "" : fmt::format(", at {}", joined(path.natHops.items()));
    if (path.homeNat) {
        findings.alert("double_nat",
                       fmt::format("Addresses are translated twice in your home before they reach "
                                   "the Internet (double NAT){}.",
                                   where));
        findings.action("double_nat",
                        "Put the provider's modem in bridge mode, or your own router in "
                        "access-point mode, so that only one device translates addresses.");
    }
    if (path.providerNat) {
        // The provider's NAT is out of the home's reach: no setting at home removes it.
        std::vector<std::string> provider;
        for (const auto& hop : path.natHops.items()) {
            if (providerNatSpace(addressKind(hop)))
                provider.push_back(hop);
        }
        findings.alert("provider_nat",
                       fmt::format("Your provider translates addresses once more behind your "
                                   "router (carrier-grade NAT){}: devices at home cannot be "
                                   "reached from the Internet.",
                                   provider.empty() ? "" : ", at " + joined(provider)));
        findings.action("carrier_grade_nat",
                        "Your provider shares public addresses between customers (carrier-grade "
                        "NAT); ask it for a public IPv4 address if devices at home must be "
                        "reachable from outside.");
    }
}

void rateFindings(const Facts& facts, Findings& findings) {
    if (facts.routerLossPercent && *facts.routerLossPercent > rules::kRouterLossAlertPercent) {
        findings.alert("router_packet_loss",
                       fmt::format("{} % of the pings to the router were lost.",
                                   formatNumber(*facts.routerLossPercent)));
        findings.action("router_packet_loss",
                        "Move closer to the router, use its 5 GHz band, or connect with a cable.");
    }
    if (facts.finalDownload && *facts.finalDownload < rules::kSlowDownloadAlertMbps) {
        findings.alert("slow_download",
                       fmt::format("The download speed is {} Mbit/s, below {} Mbit/s.",
                                   formatNumber(*facts.finalDownload),
                                   formatNumber(rules::kSlowDownloadAlertMbps)));
    }
    if (facts.internetLatencyMs &&
        *facts.internetLatencyMs / 2 > rules::kHighLatencyAlertOneWayMs) {
        findings.alert("high_latency",
                       fmt::format("The typical round trip to the Internet hosts is {} ms: about "
                                   "{} ms each way, above the {} ms one-way delay that calls "
                                   "tolerate.",
                                   formatNumber(*facts.internetLatencyMs),
                                   formatNumber(*facts.internetLatencyMs / 2),
                                   formatNumber(rules::kHighLatencyAlertOneWayMs)));
    }
}

void addressFindings(const Report& report, const Facts& facts, Findings& findings) {
    if (auto address = text(report.userPublicIpAddress)) {
        AddressKind kind = addressKind(*address);
        if (kind == AddressKind::privateUse || kind == AddressKind::shared) {
            findings.alert("no_public_address",
                           fmt::format("The Internet sees this network as {}, a private or "
                                       "shared address: it has no public address of its own.",
                                       *address));
        }
    }
    // The router's address comes from the route table; its UPnP description only from an
    // answer to the discovery.
    bool described = text(report.deviceType) || text(report.friendlyName) ||
                     text(report.modelDescription) || text(report.manufacturer);
    if (facts.router && described) {
        findings.information("upnp_enabled",
                             fmt::format("The router at {} answers UPnP discovery on the home "
                                         "network: programs here may open ports on it.",
                                         *facts.router));
    }
}

// The parts of the scan the record lacks, as a person names them.
std::vector<std::string> missingParts(const Report& report, const Facts& facts) {
    std::vector<std::string> missing;
    if (!facts.finalDownload)
        missing.push_back("speed test");
    if (report.dnsRawPingResults.empty())
        missing.push_back("connection quality");
    if (report.localDevices.empty())
        missing.push_back("devices");
    if (report.traceroute.empty())
        missing.push_back("path to the Internet");
    return missing;
}

}  // namespace

HLVReportPayload analyse(const Report& report) {
    Facts facts = readFacts(report);
    PathFacts path = pathFacts(report, facts.router);
    std::vector<HLVReportAlert> connectivity = connectivityAlerts(report);

    Findings findings;
    pathFindings(path, findings);
    rateFindings(facts, findings);
    for (const auto& alert : connectivity)
        findings.alert(*alert.alertType, *alert.alertValue);
    if (telnetOpen(report)) {
        findings.action("telnet_open",
                        "Turn telnet off in the router's settings; use its web page or app "
                        "instead.");
    }
    addressFindings(report, facts, findings);
    // Latency under load: analysis/responsiveness.cpp.
    auto responsive = responsiveness(report);
    if (auto finding = responsive ? responsivenessFinding(*responsive) : std::nullopt) {
        findings.alert("bufferbloat", finding->alert);
        findings.action("bufferbloat", finding->action);
    }

    HLVReportPayload payload;
    payload.customerDetails = customerDetails(report);
    payload.sdkDetails = sdkDetails(report);
    payload.customerInternetSpeed = internetSpeed(facts);
    payload.basicConnectivity = basicConnectivity(report, connectivity);
    if (!facts.devices.empty())
        payload.localConnectedDevices = facts.devices;
    payload.customerRouterDetails = routerDetails(report, facts);
    payload.networkTopology = networkTopology(report, facts, path);
    payload.userWifiNetwork = wifiNetwork(report);
    if (!facts.hosts.empty())
        payload.connectionQuality = facts.hosts;
    payload.traceroute = traceroutes(report);
    payload.alerts = findings.alerts();
    payload.actions = findings.actions();
    payload.missingParts = missingParts(report, facts);
    payload.incompleteAnalysis = !payload.missingParts->empty();
    payload.responsiveness = std::move(responsive);
    return payload;
}

}  // namespace halvane::analysis
