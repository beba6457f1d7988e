#pragma once

namespace halvane {

class ConnectionQualityServiceDelegate {
  public:
    virtual ~ConnectionQualityServiceDelegate() = default;
    // The connection quality run is over (its results are in the report).
    virtual void connectionQualityServiceDidFinish() = 0;
};

}  // namespace halvane
