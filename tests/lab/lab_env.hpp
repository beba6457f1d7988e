#pragma once
// What the lab tests know about the lab: all of it comes from the environment that
// `tests/lab/lab env` exports (names, addresses, options of the nodes in topology.sh), so the
// topology file stays the one place that says what exists.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "halvane/sdk/deployment.hpp"

namespace halvane::lab {

// HALVANE_LAB_<KEY>; a test fails (not skips) when the lab did not export it.
inline std::string value(const std::string& key) {
    const std::string name = "HALVANE_LAB_" + key;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') {
        ADD_FAILURE() << name << " is not set: run the lab tests through tests/lab/run-lab-tests";
        return "";
    }
    return v;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A node's IPv4 / IPv6 address and resolvable name ("live" -> "10.77.0.20", ...).
inline std::string ipv4(const std::string& node) {
    return value(upper(node) + "_IPV4");
}
inline std::string ipv6(const std::string& node) {
    return value(upper(node) + "_IPV6");
}
inline std::string host(const std::string& node) {
    return value(upper(node) + "_HOST");
}
inline int number(const std::string& key) {
    return std::atoi(value(key).c_str());
}

// Whether this run has ping sockets (net.ipv4.ping_group_range open) or the raw fallback.
inline bool pingSocketsAllowed() {
    return value("PING_SOCKETS") == "allowed";
}

// The namespace's own ping_group_range, to check that the run is what it says.
inline std::string pingGroupRange() {
    std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
    std::string low, high;
    in >> low >> high;
    return low + " " + high;
}

// A deployment whose every outside-looking value is a lab node, so that nothing a test starts
// can reach beyond the lab.
inline Deployment deployment() {
    Deployment d = Deployment::builtIn();
    const std::string router = "http://" + host("router");
    d.backend = {router, router, router, router, router};
    d.publicIpUrl = router + "/ip";
    d.tracerouteDestinations = {host("far"),    ipv4("far"),     host("live"),
                                host("silent"), host("delayed"), ipv4("unreachable")};
    d.qualityFallbackHosts.clear();
    for (const char* node : {"live", "delayed", "lossy", "silent", "far", "router"})
        d.qualityFallbackHosts.push_back({node, host(node), "http"});
    d.lookupTargets = {host("live"), host("far")};
    d.wifiInterface = "eth0";
    d.speedTestLocateUrl = router;
    return d;
}

}  // namespace halvane::lab
