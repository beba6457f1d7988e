#pragma once

namespace halvane {

class SSIDServiceDelegate {
  public:
    virtual ~SSIDServiceDelegate() = default;
    // The Wi-Fi information is in the report.
    virtual void ssidServiceDidFinish() = 0;
};

}  // namespace halvane
