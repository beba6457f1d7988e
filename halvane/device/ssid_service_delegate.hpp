#pragma once
#include <vector>

#include "halvane/report/report.hpp"

namespace halvane {

class SSIDServiceDelegate {
  public:
    virtual ~SSIDServiceDelegate() = default;
    // The Wi-Fi information: one entry, or none when the device has no address to report.
    virtual void ssidServiceDidFinish(std::vector<SSID> ssids) = 0;
};

}  // namespace halvane
