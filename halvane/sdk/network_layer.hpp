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
#include "halvane/sdk/environment.hpp"

namespace halvane {

class Endpoint {
  public:
    static Endpoint url(std::string text) { return Endpoint(Kind::url, std::move(text), {}); }
    static Endpoint dnsConfig(Environment environment) {
        return Endpoint(Kind::dnsConfig, {}, std::move(environment));
    }
    static Endpoint publicIp() { return Endpoint(Kind::publicIp, {}, {}); }

    std::string urlText() const;

  private:
    enum class Kind { url, dnsConfig, publicIp };
    Endpoint(Kind kind, std::string text, Environment environment)
        : kind_(kind), text_(std::move(text)), environment_(std::move(environment)) {}
    Kind kind_;
    std::string text_;
    Environment environment_;
};

class NetworkLayer {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using Completion =
        std::function<void(std::optional<std::string> body, std::optional<HttpError> error)>;

    NetworkLayer();
    // Exactly one completion per request, on the main queue (none once the layer is destroyed).
    void request(const Endpoint& endpoint, const Headers& headers, Completion completion);
    HttpSession& session() { return *session_; }

  private:
    std::unique_ptr<HttpSession> session_;
};

}  // namespace halvane
