#pragma once
#include <vector>

#include "halvane/report/report.hpp"

namespace halvane {

class LanScanServiceDelegate {
  public:
    virtual ~LanScanServiceDelegate() = default;
    // The LAN discovery is over.
    virtual void lanScanServiceDidFinish(std::vector<LocalDevice> devices) = 0;
};

}  // namespace halvane
