#pragma once
// The analysed report the backend returns with a submission. Every field is optional: a missing
// key or null leaves it absent; a present key of the wrong JSON type fails the whole payload
// (only `udp` and `tcp` are lenient). Encoding writes present fields only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvane/report/json_fields.hpp"

namespace halvane {

// Any JSON value, as the backend's free-form recognition maps carry it. A monostate is "no value"
// (JSON null, or nothing decodable).
//
// Lists and maps nest at most kMaxDepth deep. Copying, comparing, encoding and destroying a value
// recurse once per level, so the bound on decoding (the only way the library builds one) keeps
// a hostile answer from exhausting the stack.
struct AnyCodable {
    using List = std::vector<AnyCodable>;
    using Map = std::map<std::string, AnyCodable>;
    std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> value;

    static constexpr int kMaxDepth = 64;

    bool hasValue() const { return value.index() != 0; }
    bool operator==(const AnyCodable&) const = default;
    // Fails only for a value whose lists and maps nest deeper than kMaxDepth.
    static Expected<AnyCodable, JsonDecodeError> decode(const nlohmann::json& j);
    nlohmann::json toJson() const;
};

// A lenient integer: see decoding of `udp` and `tcp`.
struct HLVFlexibleInt {
    std::optional<std::int64_t> value;
    static HLVFlexibleInt decode(const nlohmann::json& j) { return {json_detail::flexibleInt(j)}; }
};

namespace json_detail {
template <>
inline AnyCodable decodeValue<AnyCodable>(const json& j, const std::string& key) {
    auto decoded = AnyCodable::decode(j);
    if (!decoded)
        fail(key, "lists and maps nested at most 64 deep");
    return std::move(decoded.value());
}
}  // namespace json_detail

struct HLVReportAlert {
    std::optional<std::string> alertType;
    std::optional<std::string> alertValue;
    std::optional<std::string> severity;  // "warning" or "information"

    bool operator==(const HLVReportAlert&) const = default;
    HALVANE_JSON_RECORD(HLVReportAlert)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("alert_type", s.alertType);
        v("alert_value", s.alertValue);
        v("severity", s.severity);
    }
};

struct HLVReportAction {
    std::optional<std::string> actionType;
    std::optional<std::string> actionValue;

    bool operator==(const HLVReportAction&) const = default;
    HALVANE_JSON_RECORD(HLVReportAction)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("action_type", s.actionType);
        v("action_value", s.actionValue);
    }
};

struct HLVCustomerDetails {
    std::optional<std::string> key;
    std::optional<std::string> lastKnownPublicIP;
    std::optional<std::map<std::string, std::string>> lastKnownPublicIPDetails;

    bool operator==(const HLVCustomerDetails&) const = default;
    HALVANE_JSON_RECORD(HLVCustomerDetails)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("key", s.key);
        v("last_known_public_ip", s.lastKnownPublicIP);
        v("last_known_public_ip_details", s.lastKnownPublicIPDetails);
    }
};

struct HLVSDKDetails {
    std::optional<std::string> start;
    std::optional<std::int64_t> duration;
    std::optional<std::string> platform;
    std::optional<std::string> app;
    std::optional<std::string> kestrelSDK;
    std::optional<std::string> userPublicUpAddress;
    std::optional<double> gpsLatitude;
    std::optional<double> gpsLongitude;

    bool operator==(const HLVSDKDetails&) const = default;
    HALVANE_JSON_RECORD(HLVSDKDetails)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("start", s.start);
        v("duration", s.duration);
        v("platform", s.platform);
        v("app", s.app);
        v("kestrel_sdk", s.kestrelSDK);
        v("user_public_up_address", s.userPublicUpAddress);
        v("gps_latitude", s.gpsLatitude);
        v("gps_longitude", s.gpsLongitude);
    }
};

struct HLVRouterUsage {
    std::optional<double> networkUsageDown;
    std::optional<double> networkUsageUp;

    bool operator==(const HLVRouterUsage&) const = default;
    HALVANE_JSON_RECORD(HLVRouterUsage)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("network_usage_down", s.networkUsageDown);
        v("network_usage_up", s.networkUsageUp);
    }
};

struct HLVInternetSpeed {
    std::optional<double> networkSpeedDown;
    std::optional<double> networkSpeedUp;
    std::optional<double> currentNegotiatedLinkSpeed;
    std::optional<std::string> maximumLinkSupportedByPhone;
    std::optional<std::vector<double>> networkSpeedUpSegments;
    std::optional<std::vector<double>> networkSpeedDownSegments;
    std::optional<std::map<std::string, std::string>> connectionQuality;
    // The last sample of each direction: the test's own final figure.
    std::optional<double> networkSpeedDownFinal;
    std::optional<double> networkSpeedUpFinal;

    // The backend's one quality label and its colour; absent when there is none.
    std::optional<std::pair<std::string, std::string>> quality() const {
        if (!connectionQuality || connectionQuality->empty())
            return std::nullopt;
        return *connectionQuality->begin();
    }

    bool operator==(const HLVInternetSpeed&) const = default;
    HALVANE_JSON_RECORD(HLVInternetSpeed)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("network_speed_down", s.networkSpeedDown);
        v("network_speed_up", s.networkSpeedUp);
        v("current_negotiated_link_speed", s.currentNegotiatedLinkSpeed);
        v("maximum_link_supported_by_phone", s.maximumLinkSupportedByPhone);
        v("network_speed_up_segments", s.networkSpeedUpSegments);
        v("network_speed_down_segments", s.networkSpeedDownSegments);
        v("connection_quality", s.connectionQuality);
        v("network_speed_down_final", s.networkSpeedDownFinal);
        v("network_speed_up_final", s.networkSpeedUpFinal);
    }
};

struct HLVServerConnectivityResult {
    std::optional<std::string> name;
    std::optional<bool> serverStatus;

    bool operator==(const HLVServerConnectivityResult&) const = default;
    HALVANE_JSON_RECORD(HLVServerConnectivityResult)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("name", s.name);
        v("server_status", s.serverStatus);
    }
};

struct HLVPortCheckResult {
    std::optional<std::int64_t> port;
    std::optional<std::string> portType;
    std::optional<std::string> description;
    std::optional<bool> portStatus;
    std::optional<std::string> portState;  // "open", "closed", "no answer"

    bool operator==(const HLVPortCheckResult&) const = default;
    HALVANE_JSON_RECORD(HLVPortCheckResult)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("port", s.port);
        v("port_type", s.portType);
        v("description", s.description);
        v("port_status", s.portStatus);
        v("port_state", s.portState);
    }
};

struct HLVDNSLookupResult {
    std::optional<std::string> dnsIP;
    std::optional<std::string> alias;
    std::optional<std::string> reverseDNS;

    bool operator==(const HLVDNSLookupResult&) const = default;
    HALVANE_JSON_RECORD(HLVDNSLookupResult)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_ip", s.dnsIP);
        v("alias", s.alias);
        v("reverse_dns", s.reverseDNS);
    }
};

struct HLVStatusColor {
    std::optional<std::string> status;
    std::optional<std::string> color;

    bool operator==(const HLVStatusColor&) const = default;
    HALVANE_JSON_RECORD(HLVStatusColor)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("status", s.status);
        v("color", s.color);
    }
};

struct HLVConnectivitySummary {
    std::optional<HLVStatusColor> serverConnectivity;
    std::optional<HLVStatusColor> portChecks;
    std::optional<std::vector<std::string>> dnsLookup;

    bool operator==(const HLVConnectivitySummary&) const = default;
    HALVANE_JSON_RECORD(HLVConnectivitySummary)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("server_connectivity", s.serverConnectivity);
        v("port_checks", s.portChecks);
        v("dns_lookup", s.dnsLookup);
    }
};

struct HLVToggleState {
    std::optional<std::string> value;
    std::optional<std::string> color;
    std::optional<std::string> status;
    std::optional<HLVReportAlert> alerts;

    bool operator==(const HLVToggleState&) const = default;
    HALVANE_JSON_RECORD(HLVToggleState)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("value", s.value);
        v("color", s.color);
        v("status", s.status);
        v("alerts", s.alerts);
    }
};

struct HLVBasicConnectivity {
    std::optional<bool> ipAssignedViaDHCP;
    std::optional<std::vector<HLVServerConnectivityResult>> serverConnectivity;
    std::optional<std::vector<HLVPortCheckResult>> portChecks;
    std::optional<std::vector<HLVDNSLookupResult>> dnsLookup;
    std::optional<HLVConnectivitySummary> summary;
    std::optional<std::vector<std::string>> servers;
    std::optional<std::vector<std::int64_t>> udp;
    std::optional<std::vector<std::int64_t>> tcp;
    std::optional<HLVToggleState> firewall;
    std::optional<HLVToggleState> clientIsolation;
    std::optional<HLVToggleState> multicast;
    std::optional<std::vector<HLVReportAlert>> alerts;

    bool operator==(const HLVBasicConnectivity&) const = default;
    HALVANE_JSON_RECORD(HLVBasicConnectivity)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("ip_assigned_via_dhcp", s.ipAssignedViaDHCP);
        v("server_connectivity", s.serverConnectivity);
        v("port_checks", s.portChecks);
        v("dns_lookup", s.dnsLookup);
        v("summary", s.summary);
        v("servers", s.servers);
        v("udp", json_detail::LenientIntegers{s.udp});
        v("tcp", json_detail::LenientIntegers{s.tcp});
        v("firewall", s.firewall);
        v("client_isolation", s.clientIsolation);
        v("multicast", s.multicast);
        v("alerts", s.alerts);
    }
};

struct HLVQualityColor {
    std::optional<std::string> quality;
    std::optional<std::string> color;

    bool operator==(const HLVQualityColor&) const = default;
    HALVANE_JSON_RECORD(HLVQualityColor)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("quality", s.quality);
        v("color", s.color);
    }
};

struct HLVDeviceRecognition {
    std::optional<std::string> mac;
    std::optional<std::map<std::string, AnyCodable>> recognition;

    bool operator==(const HLVDeviceRecognition&) const = default;
    HALVANE_JSON_RECORD(HLVDeviceRecognition)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("mac", s.mac);
        v("recognition", s.recognition);
    }
};

struct HLVLocalConnectedDevice {
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceIP;
    std::optional<std::string> deviceMacAddress;
    std::optional<std::string> manufacturer;
    std::optional<double> packetsDropped;
    std::optional<std::int64_t> numPacketsSent;
    std::optional<std::vector<double>> pingValues;
    std::optional<bool> isSubscriberPhone;
    std::optional<double> averagePingTime;
    std::optional<HLVQualityColor> connectionQualityColor;
    std::optional<bool> isSubscriberRouter;
    std::optional<HLVDeviceRecognition> deviceDetails;
    std::optional<std::string> notMeasuredReason;  // why a grey "Not measured" was not

    bool operator==(const HLVLocalConnectedDevice&) const = default;
    HALVANE_JSON_RECORD(HLVLocalConnectedDevice)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("device_name", s.deviceName);
        v("device_ip", s.deviceIP);
        v("device_mac_address", s.deviceMacAddress);
        v("manufacturer", s.manufacturer);
        v("packets_dropped", s.packetsDropped);
        v("num_packets_sent", s.numPacketsSent);
        v("ping_values", s.pingValues);
        v("is_subscriber_phone", s.isSubscriberPhone);
        v("average_ping_time", s.averagePingTime);
        v("connection_quality_color", s.connectionQualityColor);
        v("is_subscriber_router", s.isSubscriberRouter);
        v("device_details", s.deviceDetails);
        v("not_measured_reason", s.notMeasuredReason);
    }
};

struct HLVCustomerRouterDetails {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> encryption;
    std::optional<std::string> protocols;
    std::optional<std::string> mesh;
    std::optional<std::string> routerIPAddress;
    std::optional<std::string> routerMacAddress;
    std::optional<std::string> manufacturer;
    std::optional<std::string> hostname;
    std::optional<std::string> modelDescription;
    std::optional<std::string> modelNumber;
    std::optional<std::string> friendlyName;
    std::optional<std::string> deviceType;
    std::optional<HLVDeviceRecognition> routerDetails;
    std::optional<std::string> routerWanIPAddress;

    bool operator==(const HLVCustomerRouterDetails&) const = default;
    HALVANE_JSON_RECORD(HLVCustomerRouterDetails)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("make", s.make);
        v("model", s.model);
        v("encryption", s.encryption);
        v("protocols", s.protocols);
        v("mesh", s.mesh);
        v("router_ip_address", s.routerIPAddress);
        v("router_mac_address", s.routerMacAddress);
        v("manufacturer", s.manufacturer);
        v("hostname", s.hostname);
        v("model_description", s.modelDescription);
        v("model_number", s.modelNumber);
        v("friendly_name", s.friendlyName);
        v("device_type", s.deviceType);
        v("router_details", s.routerDetails);
        v("router_wan_ip_address", s.routerWanIPAddress);
    }
};

struct HLVDNSQuality {
    std::optional<std::string> dnsName;
    std::optional<std::string> dnsIP;
    std::optional<double> packetsDropped;
    std::optional<std::int64_t> numPacketsSent;
    std::optional<std::vector<double>> pingValues;
    std::optional<bool> isSubscriberRouter;
    std::optional<double> jitter;
    std::optional<double> averagePingTime;
    std::optional<HLVQualityColor> connectionQualityColor;
    std::optional<std::int64_t> layerRanking;
    std::optional<std::string> notMeasuredReason;

    bool operator==(const HLVDNSQuality&) const = default;
    HALVANE_JSON_RECORD(HLVDNSQuality)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_name", s.dnsName);
        v("dns_ip", s.dnsIP);
        v("packets_dropped", s.packetsDropped);
        v("num_packets_sent", s.numPacketsSent);
        v("ping_values", s.pingValues);
        v("is_subscriber_router", s.isSubscriberRouter);
        v("jitter", s.jitter);
        v("average_ping_time", s.averagePingTime);
        v("connection_quality_color", s.connectionQualityColor);
        v("layer_ranking", s.layerRanking);
        v("not_measured_reason", s.notMeasuredReason);
    }
};

struct HLVTracerouteHop {
    std::optional<std::string> dnsIP;
    std::optional<std::string> dnsName;
    std::optional<std::vector<std::int64_t>> rttValues;
    std::optional<std::vector<std::optional<double>>> rttMs;  // null: a probe without answer
    std::optional<std::string> hopName;

    bool operator==(const HLVTracerouteHop&) const = default;
    HALVANE_JSON_RECORD(HLVTracerouteHop)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_ip", s.dnsIP);
        v("dns_name", s.dnsName);
        v("rtt_values", s.rttValues);
        v("rtt_ms", s.rttMs);
        v("hop_name", s.hopName);
    }
};

struct HLVTracerouteResultEntry {
    std::optional<std::string> dnsDestinationIP;
    std::optional<std::vector<HLVTracerouteHop>> hops;

    bool operator==(const HLVTracerouteResultEntry&) const = default;
    HALVANE_JSON_RECORD(HLVTracerouteResultEntry)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_destination_ip", s.dnsDestinationIP);
        v("hops", s.hops);
    }
};

struct HLVOtherRouterDetail {
    std::optional<std::string> ip;
    std::optional<std::int64_t> asn;
    std::optional<std::string> owner;

    bool operator==(const HLVOtherRouterDetail&) const = default;
    HALVANE_JSON_RECORD(HLVOtherRouterDetail)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("ip", s.ip);
        v("asn", s.asn);
        v("owner", s.owner);
    }
};

struct HLVDoubleNat {
    std::optional<bool> isDoubleNat;
    std::optional<std::vector<std::string>> doubleNatHop;
    std::optional<std::string> natLocation;  // "home" or "provider": where the second one is

    bool operator==(const HLVDoubleNat&) const = default;
    HALVANE_JSON_RECORD(HLVDoubleNat)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("is_double_nat", s.isDoubleNat);
        v("double_nat_hop", s.doubleNatHop);
        v("nat_location", s.natLocation);
    }
};

struct HLVNetworkTopology {
    std::optional<std::string> routerIPAddress;
    std::optional<std::vector<std::string>> otherRouters;
    std::optional<std::vector<HLVOtherRouterDetail>> otherRoutersDetails;
    std::optional<HLVDoubleNat> doubleNatDetected;

    bool operator==(const HLVNetworkTopology&) const = default;
    HALVANE_JSON_RECORD(HLVNetworkTopology)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("router_ip_address", s.routerIPAddress);
        v("other_routers", s.otherRouters);
        v("other_routers_details", s.otherRoutersDetails);
        v("double_nat_detected", s.doubleNatDetected);
    }
};

struct HLVWifiNetworkResult {
    std::optional<std::string> ssid;
    std::optional<std::string> ssidIP;
    std::optional<std::string> bssid;
    std::optional<std::string> encryption;
    std::optional<double> frequency;
    std::optional<bool> wpsAvailability;
    std::optional<std::int64_t> signalStrength;
    std::optional<std::int64_t> numWifiChannels;
    std::optional<std::int64_t> channelWidth;
    std::optional<std::int64_t> currentChannel;
    std::optional<bool> isSubscriberSSID;

    bool operator==(const HLVWifiNetworkResult&) const = default;
    HALVANE_JSON_RECORD(HLVWifiNetworkResult)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("ssid", s.ssid);
        v("ssid_ip", s.ssidIP);
        v("bssid", s.bssid);
        v("encryption", s.encryption);
        v("frequency", s.frequency);
        v("wps_availability", s.wpsAvailability);
        v("signal_strength", s.signalStrength);
        v("num_wifi_channels", s.numWifiChannels);
        v("channel_width", s.channelWidth);
        v("current_channel", s.currentChannel);
        v("is_subscriber_ssid", s.isSubscriberSSID);
    }
};

struct HLVUserConnection {
    std::optional<double> phoneWifiFrequency;
    std::optional<std::int64_t> numPhoneWifiChannel;
    std::optional<std::int64_t> numNetworksOnChannel;
    std::optional<std::int64_t> phoneWifiChannel;

    bool operator==(const HLVUserConnection&) const = default;
    HALVANE_JSON_RECORD(HLVUserConnection)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("phone_wifi_frequency", s.phoneWifiFrequency);
        v("num_phone_wifi_channel", s.numPhoneWifiChannel);
        v("num_networks_on_channel", s.numNetworksOnChannel);
        v("phone_wifi_channel", s.phoneWifiChannel);
    }
};

struct HLVChannelCongestion {
    std::optional<std::string> index;
    std::optional<std::int64_t> numNetworks;

    bool operator==(const HLVChannelCongestion&) const = default;
    HALVANE_JSON_RECORD(HLVChannelCongestion)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("index", s.index);
        v("num_networks", s.numNetworks);
    }
};

struct HLVCongestionEnvironment {
    std::optional<std::vector<HLVChannelCongestion>> channelCongestion;
    std::optional<std::vector<HLVWifiNetworkResult>> surroundingWifiNetworks;

    bool operator==(const HLVCongestionEnvironment&) const = default;
    HALVANE_JSON_RECORD(HLVCongestionEnvironment)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("channel_congestion", s.channelCongestion);
        v("surrounding_wifi_networks", s.surroundingWifiNetworks);
    }
};

struct HLVNetworkCongestion {
    std::optional<HLVUserConnection> userConnection;
    std::optional<HLVCongestionEnvironment> environment;

    bool operator==(const HLVNetworkCongestion&) const = default;
    HALVANE_JSON_RECORD(HLVNetworkCongestion)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("user_connection", s.userConnection);
        v("environment", s.environment);
    }
};

// Latency under load (bufferbloat), from the speed step's latency keys; the grade is the
// increase of the loaded median over idle in the worse direction.
struct HLVResponsiveness {
    std::optional<double> latencyIdleMs;
    std::optional<double> latencyDownloadMedianMs;
    std::optional<double> latencyDownloadP90Ms;
    std::optional<double> latencyUploadMedianMs;
    std::optional<double> latencyUploadP90Ms;
    std::optional<double> latencyDownloadIncreaseMs;
    std::optional<double> latencyUploadIncreaseMs;
    std::optional<double> latencyIncreaseMs;
    std::optional<std::string> worseDirection;    // "download" | "upload"
    std::optional<std::string> bufferbloatGrade;  // "A+" ... "F"
    // The router's round trips at the same times, and where the queue is.
    std::optional<double> gatewayLatencyIdleMs;
    std::optional<double> gatewayLatencyDownloadMedianMs;
    std::optional<double> gatewayLatencyUploadMedianMs;
    std::optional<double> gatewayLatencyIncreaseMs;
    std::optional<std::string> bufferbloatLocation;  // "home network" | "beyond the home network"

    bool operator==(const HLVResponsiveness&) const = default;
    HALVANE_JSON_RECORD(HLVResponsiveness)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("latency_idle_ms", s.latencyIdleMs);
        v("latency_download_median_ms", s.latencyDownloadMedianMs);
        v("latency_download_p90_ms", s.latencyDownloadP90Ms);
        v("latency_upload_median_ms", s.latencyUploadMedianMs);
        v("latency_upload_p90_ms", s.latencyUploadP90Ms);
        v("latency_download_increase_ms", s.latencyDownloadIncreaseMs);
        v("latency_upload_increase_ms", s.latencyUploadIncreaseMs);
        v("latency_increase_ms", s.latencyIncreaseMs);
        v("worse_direction", s.worseDirection);
        v("bufferbloat_grade", s.bufferbloatGrade);
        v("gateway_latency_idle_ms", s.gatewayLatencyIdleMs);
        v("gateway_latency_download_median_ms", s.gatewayLatencyDownloadMedianMs);
        v("gateway_latency_upload_median_ms", s.gatewayLatencyUploadMedianMs);
        v("gateway_latency_increase_ms", s.gatewayLatencyIncreaseMs);
        v("bufferbloat_location", s.bufferbloatLocation);
    }
};

struct HLVReportPayload {
    std::optional<HLVCustomerDetails> customerDetails;
    std::optional<HLVSDKDetails> sdkDetails;
    std::optional<HLVRouterUsage> routerUsageDuringScan;
    std::optional<HLVInternetSpeed> customerInternetSpeed;
    std::optional<HLVBasicConnectivity> basicConnectivity;
    std::optional<std::vector<HLVLocalConnectedDevice>> localConnectedDevices;
    std::optional<HLVCustomerRouterDetails> customerRouterDetails;
    std::optional<HLVNetworkTopology> networkTopology;
    std::optional<HLVWifiNetworkResult> userWifiNetwork;
    std::optional<HLVNetworkCongestion> networkCongestion;
    std::optional<std::vector<HLVDNSQuality>> connectionQuality;
    std::optional<std::vector<HLVTracerouteResultEntry>> traceroute;
    std::optional<std::vector<HLVReportAlert>> alerts;
    std::optional<std::vector<HLVReportAction>> actions;
    std::optional<bool> incompleteAnalysis;
    std::optional<HLVResponsiveness> responsiveness;
    std::optional<std::vector<std::string>> missingParts;  // what makes it incomplete

    bool operator==(const HLVReportPayload&) const = default;
    HALVANE_JSON_RECORD(HLVReportPayload)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("customer_details", s.customerDetails);
        v("sdk_details", s.sdkDetails);
        v("router_usage_during_scan", s.routerUsageDuringScan);
        v("customer_internet_speed", s.customerInternetSpeed);
        v("basic_connectivity", s.basicConnectivity);
        v("local_connected_devices", s.localConnectedDevices);
        v("customer_router_details", s.customerRouterDetails);
        v("network_topology", s.networkTopology);
        v("user_wifi_network", s.userWifiNetwork);
        v("network_congestion", s.networkCongestion);
        v("connection_quality", s.connectionQuality);
        v("traceroute", s.traceroute);
        v("alerts", s.alerts);
        v("actions", s.actions);
        v("incomplete_analysis", s.incompleteAnalysis);
        v("responsiveness", s.responsiveness);
        v("missing_parts", s.missingParts);
    }
};

}  // namespace halvane
