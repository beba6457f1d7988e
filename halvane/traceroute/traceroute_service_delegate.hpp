#pragma once
#include <vector>

#include "halvane/report/report.hpp"

namespace halvane {

class TracerouteServiceDelegate {
  public:
    virtual ~TracerouteServiceDelegate() = default;
    // The traceroutes are over: one trace per destination that was traced.
    virtual void tracerouteServiceDidFinish(std::vector<Trace> traces) = 0;
};

}  // namespace halvane
