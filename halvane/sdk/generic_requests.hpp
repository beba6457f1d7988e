#pragma once
// The public-IP step: one GET of the deployment's check-IP service; the answer becomes the
// report's public address.
#include <optional>
#include <string>

#include "halvane/sdk/network_layer.hpp"

namespace halvane {

class GenericeRequestsDelegate {
  public:
    virtual ~GenericeRequestsDelegate() = default;
    virtual void publicIpDidFinish() = 0;
};

class GenericeRequests {
  public:
    GenericeRequestsDelegate* delegate = nullptr;
    NetworkLayer network;

    // Asks for the public address; handlePublicIp receives the answer.
    void requestPublicIp();
    void handlePublicIp(const std::optional<std::string>& body,
                        const std::optional<HttpError>& error);
};

}  // namespace halvane
