#pragma once
#include <vector>

#include "halvane/report/report.hpp"

namespace halvane {

class ConnectionQualityServiceDelegate {
  public:
    virtual ~ConnectionQualityServiceDelegate() = default;
    // The connection quality run is over: one result per host that was done.
    virtual void connectionQualityServiceDidFinish(std::vector<QualityResult> results) = 0;
};

}  // namespace halvane
