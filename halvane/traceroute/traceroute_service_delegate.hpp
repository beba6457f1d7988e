#pragma once

namespace halvane {

class TracerouteServiceDelegate {
  public:
    virtual ~TracerouteServiceDelegate() = default;
    // The traceroutes are over (their results are in the report).
    virtual void tracerouteServiceDidFinish() = 0;
};

}  // namespace halvane
