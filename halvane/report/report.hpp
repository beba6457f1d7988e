#pragma once
// The submitted record: one flat JSON object. Only the manager writes it, from what each step's
// notification carries; the services never see it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvane/report/json_fields.hpp"
#include "halvane/report/payload.hpp"

namespace halvane {

struct LocalDevice {
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceIP;
    std::optional<std::string> deviceMacAddress;
    std::optional<std::string> manufacturer;
    std::optional<std::int64_t> packetsDropped;
    std::optional<std::int64_t> numPacketsSent;
    std::vector<float> pingValues;  // milliseconds, as reportedPingMilliseconds writes them
    std::optional<bool> isSubscriberPhone;

    bool operator==(const LocalDevice&) const = default;
    HALVANE_JSON_RECORD(LocalDevice)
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
    }
};

struct QualityResult {
    std::string dnsName;
    std::string dnsIP;
    std::int64_t packetsDropped = 0;
    std::int64_t numPacketsSent = 0;
    std::vector<float> pingValues;  // milliseconds, as reportedPingMilliseconds writes them
    // The HEAD probe's outcome: "answered", "no web answer" or "not resolved"; a host whose
    // outcome is not "answered" was not pinged. Absent in older records.
    std::optional<std::string> headOutcome;

    bool operator==(const QualityResult&) const = default;
    HALVANE_JSON_RECORD(QualityResult)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_name", s.dnsName);
        v("dns_ip", s.dnsIP);
        v("packets_dropped", s.packetsDropped);
        v("num_packets_sent", s.numPacketsSent);
        v("ping_values", s.pingValues);
        v("head_outcome", s.headOutcome);
    }
};

struct ServerConnectivity {
    std::string name;
    bool serverStatus = false;

    bool operator==(const ServerConnectivity&) const = default;
    HALVANE_JSON_RECORD(ServerConnectivity)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("name", s.name);
        v("server_status", s.serverStatus);
    }
};

struct PortCheck {
    std::string port;  // text here; the analysed report carries it as an integer
    std::string portType;
    std::string description;
    bool portStatus = false;  // true only when portState is "open"
    // "open", "closed" (refused, or ICMP port unreachable) or "no answer"; none when the port
    // text or the host was refused and nothing was sent.
    std::optional<std::string> portState;

    bool operator==(const PortCheck&) const = default;
    HALVANE_JSON_RECORD(PortCheck)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("port", s.port);
        v("port_type", s.portType);
        v("description", s.description);
        v("port_status", s.portStatus);
        v("port_state", s.portState);
    }
};

struct DNSLookup {
    std::string dnsIP;
    std::string alias;
    std::string reverseDNS;

    bool operator==(const DNSLookup&) const = default;
    HALVANE_JSON_RECORD(DNSLookup)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_ip", s.dnsIP);
        v("alias", s.alias);
        v("reverse_dns", s.reverseDNS);
    }
};

struct SSID {
    std::optional<std::string> ssid;
    std::string ssidIp;
    std::optional<std::string> bssid;

    bool operator==(const SSID&) const = default;
    HALVANE_JSON_RECORD(SSID)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("ssid", s.ssid);
        v("ssid_ip", s.ssidIp);
        v("bssid", s.bssid);
    }
};

struct TraceHop {
    std::string dnsIP;
    std::string dnsName;
    std::vector<std::int64_t> rttValues;  // wholeMilliseconds
    // The same probes in milliseconds with two decimals, none for a probe without answer.
    // Absent in records made before it existed.
    std::optional<std::vector<std::optional<double>>> rttMs;
    std::optional<std::string> hopName;  // the hop's own reverse name, when it has one

    bool operator==(const TraceHop&) const = default;
    HALVANE_JSON_RECORD(TraceHop)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_ip", s.dnsIP);
        v("dns_name", s.dnsName);
        v("rtt_values", s.rttValues);
        v("rtt_ms", s.rttMs);
        v("hop_name", s.hopName);
    }
};

struct Trace {
    std::string dnsDestinationIP;
    std::vector<TraceHop> hops;

    bool operator==(const Trace&) const = default;
    HALVANE_JSON_RECORD(Trace)
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("dns_destination_ip", s.dnsDestinationIP);
        v("hops", s.hops);
    }
};

struct Report {
    std::optional<std::string> key;
    std::optional<std::string> app;
    std::optional<std::string> lastKnownPublicIP;
    std::optional<std::string> userPublicIpAddress;
    std::optional<std::string> country;
    std::optional<std::string> region;
    std::optional<std::string> isp;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> routerIPAddress;
    std::optional<std::string> hostname;
    std::optional<std::string> manufacturer;
    std::optional<std::string> modelDescription;
    std::optional<std::string> friendlyName;
    std::optional<std::string> deviceType;
    std::optional<std::string> routerMacAddress;    // the default gateway's, neighbour table
    std::optional<std::string> routerWanIPAddress;  // its UPnP GetExternalIPAddress answer
    std::optional<double> networkSpeedDown;         // megabits per second
    std::optional<double> networkSpeedUp;
    std::optional<double> gpsLatitude;
    std::optional<double> gpsLongitude;
    std::int64_t duration = 0;  // seconds
    std::vector<ServerConnectivity> serverConnectivity;
    std::vector<double> networkSpeedUpSegments;
    std::vector<double> networkSpeedDownSegments;
    std::vector<PortCheck> portChecks;
    std::vector<DNSLookup> dnsLookup;
    std::vector<Trace> traceroute;
    std::vector<LocalDevice> localDevices;
    std::vector<QualityResult> dnsRawPingResults;
    std::vector<SSID> ssids;
    std::string start;
    std::string platform;
    std::string kestrelSDK;
    // Latency under load from the speed step, in ms; each absent when not measured.
    std::optional<double> latencyIdleMs;
    std::optional<double> latencyDownloadMedianMs;
    std::optional<double> latencyDownloadP90Ms;
    std::optional<double> latencyUploadMedianMs;
    std::optional<double> latencyUploadP90Ms;
    // The router's (default gateway's) round trip at the same times, in ms; each absent when not
    // measured.
    std::optional<double> gatewayLatencyIdleMs;
    std::optional<double> gatewayLatencyDownloadMedianMs;
    std::optional<double> gatewayLatencyDownloadP90Ms;
    std::optional<double> gatewayLatencyUploadMedianMs;
    std::optional<double> gatewayLatencyUploadP90Ms;

    // A fresh record as the report manager first creates it: fixed texts, `start` = now.
    static Report initial();
    // "yyyy-MM-dd HH:mm:ss" in the local time zone.
    static std::string formatStart(std::int64_t unixSeconds);

    bool operator==(const Report&) const = default;
    HALVANE_JSON_RECORD(Report)
    // The submitted body: compact JSON, no sorting of keys beyond the encoder's own.
    std::string encode() const;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("key", s.key);
        v("app", s.app);
        v("last_known_public_ip", s.lastKnownPublicIP);
        v("user_public_up_address", s.userPublicIpAddress);  // "up", as the backend expects
        v("country", s.country);
        v("region", s.region);
        v("isp", s.isp);
        v("make", s.make);
        v("model", s.model);
        v("router_ip_address", s.routerIPAddress);
        v("hostname", s.hostname);
        v("manufacturer", s.manufacturer);
        v("model_description", s.modelDescription);
        v("friendly_name", s.friendlyName);
        v("device_type", s.deviceType);
        v("router_mac_address", s.routerMacAddress);
        v("router_wan_ip_address", s.routerWanIPAddress);
        v("network_speed_down", s.networkSpeedDown);
        v("network_speed_up", s.networkSpeedUp);
        v("gps_latitude", s.gpsLatitude);
        v("gps_longitude", s.gpsLongitude);
        v("duration", s.duration);
        v("server_connectivity", s.serverConnectivity);
        v("network_speed_up_segments", s.networkSpeedUpSegments);
        v("network_speed_down_segments", s.networkSpeedDownSegments);
        v("port_checks", s.portChecks);
        v("dns_lookup", s.dnsLookup);
        v("traceroute", s.traceroute);
        v("local_devices", s.localDevices);
        v("dns_raw_ping_results", s.dnsRawPingResults);
        v("ssids", s.ssids);
        v("start", s.start);
        v("platform", s.platform);
        v("kestrel_sdk", s.kestrelSDK);
        v("latency_idle_ms", s.latencyIdleMs);
        v("latency_download_median_ms", s.latencyDownloadMedianMs);
        v("latency_download_p90_ms", s.latencyDownloadP90Ms);
        v("latency_upload_median_ms", s.latencyUploadMedianMs);
        v("latency_upload_p90_ms", s.latencyUploadP90Ms);
        v("gateway_latency_idle_ms", s.gatewayLatencyIdleMs);
        v("gateway_latency_download_median_ms", s.gatewayLatencyDownloadMedianMs);
        v("gateway_latency_download_p90_ms", s.gatewayLatencyDownloadP90Ms);
        v("gateway_latency_upload_median_ms", s.gatewayLatencyUploadMedianMs);
        v("gateway_latency_upload_p90_ms", s.gatewayLatencyUploadP90Ms);
    }
};

// The backend's answer to a submission.
struct ReportResponse {
    std::string data;  // required: a link carrying the verification token
    std::optional<std::string> reportId;
    std::optional<std::string> customerId;
    std::optional<HLVReportPayload> report;

    static Expected<ReportResponse, JsonDecodeError> fromJson(std::string_view text);
};

}  // namespace halvane
