#pragma once

namespace halvane {

class ServerConnectivityServiceDelegate {
  public:
    virtual ~ServerConnectivityServiceDelegate() = default;
    // Server, port and DNS checks are over.
    virtual void serverConnectivityServiceDidFinish() = 0;
};

}  // namespace halvane
