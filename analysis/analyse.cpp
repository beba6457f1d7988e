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
    std::optional<double> download;     // Mbit/s, measured
    std::optional<double> upload;
    std::vector<double> downloadSegments;
    std::vector<double> uploadSegments;
    std::vector<HLVDNSQuality> hosts;
    std::vector<HLVLocalConnectedDevice> devices;
    std::optional<double> routerLossPercent;
    std::optional<double> internetLatencyMs;  // median of the Internet hosts' averages
};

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
    // The router is one hop of the home network away: judged as the home network is.
    q.connectionQualityColor = qualityColor(f, isRouter ? lanBounds() : internetBounds());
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
        d.connectionQualityColor = HLVQualityColor{"Not measured", std::string(rules::kGrey)};
        return d;
    }
    PingFigures f = pingFigures(device.pingValues, device.packetsDropped, device.numPacketsSent);
    d.packetsDropped = f.dropped;
    d.numPacketsSent = f.sent;
    d.pingValues = f.values;
    d.averagePingTime = f.average;
    d.connectionQualityColor = qualityColor(f, lanBounds());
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

    std::vector<double> internetAverages;
    for (const auto& result : report.dnsRawPingResults) {
        facts.hosts.push_back(qualityHost(result, facts.router));
        const auto& host = facts.hosts.back();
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
    facts.internetLatencyMs = median(internetAverages);

    for (const auto& device : report.localDevices) {
        facts.devices.push_back(localDevice(device, facts.router));
        // Without a quality entry for the router, its device entry tells the loss.
        if (!facts.routerLossPercent && facts.devices.back().isSubscriberRouter.value_or(false) &&
            !isTcpOnly(device)) {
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
    if (facts.download) {
        HLVQualityColor band = speedQuality(*facts.download);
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
    UniqueList otherRouters;  // besides the router
    UniqueList natHops;       // of the traces that pass more than one
    bool homeNat = false;     // a second private (RFC 1918) translator
};

PathFacts pathFacts(const Report& report, const std::optional<std::string>& router) {
    PathFacts facts;
    for (const auto& trace : report.traceroute) {
        std::vector<const TraceHop*> inner;
        bool reachedPublic = false;
        for (const auto& hop : trace.hops) {
            AddressKind kind = addressKind(hop.dnsIP);
            if (kind == AddressKind::publicUse) {
                reachedPublic = true;
                break;
            }
            // The destination itself is no router on the way.
            if ((kind == AddressKind::privateUse || kind == AddressKind::shared) &&
                hop.dnsIP != trace.dnsDestinationIP) {
                inner.push_back(&hop);
            }
        }
        // A trace that never left private space may simply end at a private destination.
        if (!reachedPublic)
            continue;
        for (const TraceHop* hop : inner) {
            if (!router || hop->dnsIP != *router)
                facts.otherRouters.add(hop->dnsIP);
        }
        if (inner.size() > 1) {
            for (std::size_t i = 0; i < inner.size(); ++i) {
                facts.natHops.add(inner[i]->dnsIP);
                if (i > 0 && addressKind(inner[i]->dnsIP) == AddressKind::privateUse)
                    facts.homeNat = true;
            }
        }
    }
    return facts;
}

std::optional<HLVNetworkTopology> networkTopology(const Report& report, const Facts& facts,
                                                  const PathFacts& path) {
    if (!facts.router && report.traceroute.empty())
        return std::nullopt;
    HLVNetworkTopology topology;
    topology.routerIPAddress = facts.router;
    if (!report.traceroute.empty()) {
        topology.otherRouters = path.otherRouters.items();
        topology.doubleNatDetected =
            HLVDoubleNat{!path.natHops.items().empty(), path.natHops.items()};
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
    for (const auto& device : facts.devices) {
        if (device.isSubscriberRouter.value_or(false) && device.deviceMacAddress) {
            r.routerMacAddress = device.deviceMacAddress;
            break;
        }
    }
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
        alerts_.push_back(HLVReportAlert{std::move(type), std::move(value)});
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
        alerts.push_back(
            {"servers_unreachable", fmt::format("{} of {} servers did not answer: {}.", down.size(),
                                                report.serverConnectivity.size(), joined(down))});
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
                                      count, rules::kLookupTargets)});
    }
    if (telnetOpen(report)) {
        alerts.push_back({"telnet_open",
                          "The router accepts telnet connections (TCP port 23), an unencrypted "
                          "remote login."});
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
    std::size_t tcpChecked = 0;
    for (const auto& port : report.portChecks) {
        auto number = portNumber(port.port);
        basic.portChecks->push_back(
            {number, text(port.portType), text(port.description), port.portStatus});
        // Only "TCP" selects a TCP check; a UDP check reports open whenever the path is usable,
        // so it shows nothing about the port.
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
    if (path.natHops.items().empty())
        return;
    findings.alert("double_nat",
                   fmt::format("Addresses are translated more than once on the way to the "
                               "Internet (double NAT), at {}.",
                               joined(path.natHops.items())));
    if (path.homeNat) {
        findings.action("double_nat",
                        "Put the provider's modem in bridge mode, or your own router in "
                        "access-point mode, so that only one device translates addresses.");
    } else {
        // Only shared (RFC 6598) hops: the provider's carrier-grade NAT, out of the home's reach.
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
    if (facts.download && *facts.download < rules::kSlowDownloadAlertMbps) {
        findings.alert("slow_download",
                       fmt::format("The download speed is {} Mbit/s, below {} Mbit/s.",
                                   formatNumber(*facts.download),
                                   formatNumber(rules::kSlowDownloadAlertMbps)));
    }
    if (facts.internetLatencyMs && *facts.internetLatencyMs > rules::kHighLatencyAlertMs) {
        findings.alert("high_latency",
                       fmt::format("The typical round trip to the Internet hosts is {} ms, above "
                                   "{} ms.",
                                   formatNumber(*facts.internetLatencyMs),
                                   formatNumber(rules::kHighLatencyAlertMs)));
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
    if (facts.router) {
        findings.alert("upnp_enabled",
                       fmt::format("The router at {} answers UPnP discovery on the home network "
                                   "(information: programs here may open ports on it).",
                                   *facts.router));
    }
}

bool incomplete(const Report& report, const Facts& facts) {
    return !facts.download || report.dnsRawPingResults.empty() || report.localDevices.empty() ||
           report.traceroute.empty();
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
    payload.incompleteAnalysis = incomplete(report, facts);
    payload.responsiveness = std::move(responsive);
    return payload;
}

}  // namespace halvane::analysis
