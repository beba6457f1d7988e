#pragma once
// The library's small GET layer: an endpoint becomes a URL, the body (or an error) comes back on
// the main queue. Used for the public IP, the DNS configuration and the router's description.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/clients/http_client.hpp"

namespace halvane {

// Where a request goes. The caller knows its backend and deployment; this layer only joins paths.
class Endpoint {
  public:
    static Endpoint url(std::string text) { return Endpoint(std::move(text)); }
    // The DNS servers the quality step pings, from the backend at apiBaseUrl.
    static Endpoint dnsConfig(const std::string& apiBaseUrl) {
        return Endpoint(apiBaseUrl + "/scan_configs/dns_config");
    }
    // The deployment's check-IP service.
    static Endpoint publicIp(std::string serviceUrl) { return Endpoint(std::move(serviceUrl)); }

    const std::string& urlText() const { return text_; }

  private:
    explicit Endpoint(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class NetworkLayer {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using Completion =
        std::function<void(std::optional<std::string> body, std::optional<HttpError> error)>;

    // caBundle: extra CA certificates to trust (the deployment's); empty: the system's only.
    explicit NetworkLayer(std::string caBundle = {});
    // Exactly one completion per request, on the main queue (none once the layer is destroyed).
    void request(const Endpoint& endpoint, const Headers& headers, Completion completion);
    HttpSession& session() { return *session_; }

  private:
    std::unique_ptr<HttpSession> session_;
};

}  // namespace halvane
