#pragma once

namespace halvane {

class SSDPClientServiceDelegate {
  public:
    virtual ~SSDPClientServiceDelegate() = default;
    // Router discovery (SSDP search and UPnP description) is over.
    virtual void ssdpClientServiceDidFinish() = 0;
};

}  // namespace halvane
