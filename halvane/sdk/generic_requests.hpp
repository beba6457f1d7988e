#pragma once
// The public-IP step: one GET of the deployment's check-IP service; the answer is the device's
// public address.
#include <cstdint>
#include <optional>
#include <string>

#include "halvane/clients/network_layer.hpp"

namespace halvane {

class GenericeRequestsDelegate {
  public:
    virtual ~GenericeRequestsDelegate() = default;
    // The address, or none when the service gave no usable answer.
    virtual void publicIpDidFinish(std::optional<std::string> address) = 0;
};

class GenericeRequests {
  public:
    GenericeRequestsDelegate* delegate = nullptr;
    NetworkLayer network;

    // Asks serviceUrl for the public address; handlePublicIp receives the answer.
    void requestPublicIp(const std::string& serviceUrl);
    // Drops the request: no answer of it reaches the delegate.
    void cancel();
    void handlePublicIp(const std::optional<std::string>& body,
                        const std::optional<HttpError>& error);

  private:
    std::uint64_t request_ = 0;  // answers of an earlier request are dropped
};

}  // namespace halvane
