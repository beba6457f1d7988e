#pragma once
// Values left to the deployment: backend hosts, the public-IP service, traceroute destinations,
// fallback quality hosts, look-up targets, resource locations, the Wi-Fi interface, the ISP.
// Built-in defaults (public services, no backend), replaced key by key from a JSON file
// (--deployment FILE or HALVANE_DEPLOYMENT; a regular file of at most 1 MiB).
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane {

struct DeploymentHost {
    std::string name;
    std::string host;
    std::string scheme;  // "https" or "http"
    bool operator==(const DeploymentHost&) const = default;
};

struct Deployment {
    struct Backend {
        std::string staging;
        std::string stagingViewer;
        std::string testing;
        std::string testingViewer;
        std::string production;
        bool operator==(const Backend&) const = default;
    };

    Backend backend;
    std::string publicIpUrl;
    // How many a deployment may name: what one operator has, within what a step can run in its
    // time.
    static constexpr std::size_t maxTracerouteDestinations = 16;
    static constexpr std::size_t maxQualityHosts = 16;
    static constexpr std::size_t maxLookupTargets = 8;

    std::vector<std::string> tracerouteDestinations;   // 1 to 16
    std::vector<DeploymentHost> qualityFallbackHosts;  // 1 to 16
    std::vector<std::string> lookupTargets;            // 1 to 8
    std::string resourceDir;                           // ConnectivityServers.plist, Ports.json
    std::string vendorDictionary;  // property list (AA-BB-CC keys) or IEEE OUI CSV
    std::string wifiInterface;     // empty: the interface of the IPv4 default route
    std::string speedTestLocateUrl;
    std::string caBundle;  // extra CA certificates to trust; empty: none
    std::string isp;       // the record's "isp" text; empty: the record has none

    bool operator==(const Deployment&) const = default;

    static Deployment builtIn();
    // The defaults with the keys of `json` applied. Errors name the offending key.
    static Expected<Deployment, std::string> fromJson(std::string_view json);
    static Expected<Deployment, std::string> fromFile(const std::string& path);
    static constexpr std::size_t maxFileBytes = 1024 * 1024;

    // The process-wide deployment: HALVANE_DEPLOYMENT's file on first use (the built-in defaults
    // when unset; a broken file is reported on the system log and the defaults are kept). Read
    // by the SDK and the command line only: they hand its values to the steps and engines they
    // build; a scan takes its own copy at start(), so a later setCurrent reaches the next scan.
    static Deployment current();
    static void setCurrent(Deployment deployment);
};

}  // namespace halvane
