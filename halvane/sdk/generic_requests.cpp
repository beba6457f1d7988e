#include "halvane/sdk/generic_requests.hpp"

#include <algorithm>

#include "halvane/base/text.hpp"
#include "halvane/report/detail/report_store.hpp"

namespace halvane {

void GenericeRequests::requestPublicIp() {
    network.request(Endpoint::publicIp(), {},
                    [this](std::optional<std::string> body, std::optional<HttpError> error) {
                        handlePublicIp(body, error);
                    });
}

void GenericeRequests::handlePublicIp(const std::optional<std::string>& body,
                                      const std::optional<HttpError>& error) {
    if (delegate == nullptr)
        return;
    if (!error && body && isValidUtf8(*body)) {
        std::string text = *body;
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        // A trailing carriage return ("\r\n" answers) or spaces are not part of an address.
        std::string address(trimAsciiWhitespace(text));
        if (!address.empty()) {
            Report& report = currentReport();
            report.lastKnownPublicIP = address;
            report.userPublicIpAddress = address;
        }
    }
    delegate->publicIpDidFinish();
}

}  // namespace halvane
