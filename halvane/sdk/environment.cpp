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

std::string backendUrl(const Environment& environment, const Deployment::Backend& backend) {
    switch (environment.kind()) {
        case Environment::Kind::staging:
            return normalizedBaseUrl(backend.staging);
        case Environment::Kind::production:
            return normalizedBaseUrl(backend.production);
        case Environment::Kind::testing:
            return normalizedBaseUrl(backend.testing);
        case Environment::Kind::custom:
            return normalizedBaseUrl(environment.baseUrl());
        case Environment::Kind::none:
            break;
    }
    return {};
}

std::string backendUrl(const Environment& environment) {
    return backendUrl(environment, Deployment::current().backend);
}

std::string apiBaseUrl(const Environment& environment, const Deployment::Backend& backend) {
    if (environment.kind() == Environment::Kind::none)
        return {};
    return backendUrl(environment, backend) + "/api/v1";
}

std::string apiBaseUrl(const Environment& environment) {
    return apiBaseUrl(environment, Deployment::current().backend);
}

std::string frontendBaseUrl(const Environment& environment) {
    return frontendBaseUrl(environment, Deployment::current().backend);
}

std::string frontendBaseUrl(const Environment& environment, const Deployment::Backend& backend) {
    std::string base;
    switch (environment.kind()) {
        case Environment::Kind::staging:
            base = normalizedBaseUrl(backend.stagingViewer);
            break;
        case Environment::Kind::production:
            base = normalizedBaseUrl(backend.production);
            break;
        case Environment::Kind::testing:
            base = normalizedBaseUrl(backend.testingViewer);
            break;
        case Environment::Kind::custom:
            base = normalizedBaseUrl(environment.frontendUrl().value_or(environment.baseUrl()));
            break;
        case Environment::Kind::none:
            return {};
    }
    return base + "/";
}

}  // namespace halvane
