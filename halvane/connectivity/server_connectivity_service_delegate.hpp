#pragma once
#include <vector>

#include "halvane/report/report.hpp"

namespace halvane {

// The connectivity step's results for the record.
struct ConnectivityResult {
    std::vector<ServerConnectivity> servers;
    // Checked against this scan's router only; empty when no router was found.
    std::vector<PortCheck> ports;
    std::vector<DNSLookup> lookups;
};

class ServerConnectivityServiceDelegate {
  public:
    virtual ~ServerConnectivityServiceDelegate() = default;
    // Server, port and DNS checks are over.
    virtual void serverConnectivityServiceDidFinish(ConnectivityResult result) = 0;
};

}  // namespace halvane
