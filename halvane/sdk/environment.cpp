#include "halvane/sdk/environment.hpp"

#include "halvane/base/text.hpp"
#include "halvane/sdk/deployment.hpp"

namespace halvane {

std::string normalizedBaseUrl(std::string_view text) {
    std::string s = trimUnicodeWhitespace(text);
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

std::string apiBaseUrl(const Environment& environment) {
    auto backend = Deployment::current().backend;
    switch (environment.kind()) {
        case Environment::Kind::staging:
            return normalizedBaseUrl(backend.staging) + "/api/v1";
        case Environment::Kind::production:
            return normalizedBaseUrl(backend.production) + "/api/v1";
        case Environment::Kind::testing:
            return normalizedBaseUrl(backend.testing) + "/api/v1";
        case Environment::Kind::custom:
            return normalizedBaseUrl(environment.baseUrl()) + "/api/v1";
    }
    return {};
}

std::string frontendBaseUrl(const Environment& environment) {
    auto backend = Deployment::current().backend;
    switch (environment.kind()) {
        case Environment::Kind::staging:
            return normalizedBaseUrl(backend.stagingViewer) + "/";
        case Environment::Kind::production:
            return normalizedBaseUrl(backend.production) + "/";
        case Environment::Kind::testing:
            return normalizedBaseUrl(backend.testingViewer) + "/";
        case Environment::Kind::custom:
            return normalizedBaseUrl(environment.frontendUrl().value_or(environment.baseUrl())) +
                   "/";
    }
    return {};
}

}  // namespace halvane
