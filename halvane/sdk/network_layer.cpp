#include "halvane/sdk/network_layer.hpp"

#include "halvane/platform/deployment.hpp"
#include "halvane/platform/log.hpp"

namespace halvane {

std::string Endpoint::urlText() const {
    switch (kind_) {
        case Kind::url:
            return text_;
        case Kind::dnsConfig:
            return apiBaseUrl(environment_) + "/scan_configs/dns_config";
        case Kind::publicIp:
            return Deployment::current().publicIpUrl;
    }
    return {};
}

NetworkLayer::NetworkLayer() : session_(std::make_unique<HttpSession>(std::chrono::seconds(10))) {}

void NetworkLayer::request(const Endpoint& endpoint, const Headers& headers,
                           Completion completion) {
    std::string url = endpoint.urlText();
    log::standardOutput(url);
    HttpRequest request;
    request.url = std::move(url);
    request.headers = headers;
    // An empty body (other than for 204/205) is a failure, as the data handling of the client does.
    request.requireBody = true;
    session_->request(std::move(request), [completion = std::move(completion)](HttpResult result) {
        if (result.error) {
            completion(std::nullopt, std::move(result.error));
        } else {
            completion(std::move(result.body).value_or(std::string()), std::nullopt);
        }
    });
}

}  // namespace halvane
