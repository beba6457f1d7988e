#include "halvane/sdk/generic_requests.hpp"

#include <algorithm>

#include "halvane/base/text.hpp"

namespace halvane {

void GenericeRequests::requestPublicIp(const std::string& serviceUrl) {
    const std::uint64_t request = ++request_;
    network.request(
        Endpoint::publicIp(serviceUrl), {},
        [this, request](std::optional<std::string> body, std::optional<HttpError> error) {
            if (request == request_)
                handlePublicIp(body, error);
        });
}

void GenericeRequests::cancel() {
    ++request_;
    network.session().cancelAllRequests();
}

void GenericeRequests::handlePublicIp(const std::optional<std::string>& body,
                                      const std::optional<HttpError>& error) {
    if (delegate == nullptr)
        return;
    std::optional<std::string> address;
    if (!error && body && isValidUtf8(*body)) {
        std::string text = *body;
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        // A trailing carriage return ("\r\n" answers) or spaces are not part of an address.
        std::string trimmed(trimAsciiWhitespace(text));
        if (!trimmed.empty())
            address = std::move(trimmed);
    }
    delegate->publicIpDidFinish(std::move(address));
}

}  // namespace halvane
