#include "halvane/clients/network_layer.hpp"

#include "halvane/platform/log.hpp"

namespace halvane {

NetworkLayer::NetworkLayer(std::string caBundle)
    : session_(std::make_unique<HttpSession>(std::chrono::seconds(10), std::move(caBundle))) {}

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
