#pragma once
// Which backend receives the report and which web front end shows it, or none: then the scan's
// record is handed back to the application (HalvaneDelegate::scanRecorded) and nothing is
// posted anywhere.
#include <optional>
#include <string>
#include <string_view>

#include "halvane/sdk/deployment.hpp"

namespace halvane {

class Environment {
  public:
    enum class Kind { staging, production, testing, custom, none };

    // A zero-initialised environment is staging.
    Environment() = default;
    static Environment staging() { return Environment(Kind::staging); }
    static Environment production() { return Environment(Kind::production); }
    static Environment testing() { return Environment(Kind::testing); }
    // No backend: the record stays with the application, which may analyse it itself.
    static Environment none() { return Environment(Kind::none); }
    static Environment custom(std::string baseUrl) {
        return custom(std::move(baseUrl), std::nullopt);
    }
    static Environment custom(std::string baseUrl, std::optional<std::string> frontendUrl) {
        Environment e(Kind::custom);
        e.baseUrl_ = std::move(baseUrl);
        e.frontendUrl_ = std::move(frontendUrl);
        return e;
    }

    Kind kind() const { return kind_; }
    // Only meaningful for custom.
    const std::string& baseUrl() const { return baseUrl_; }
    const std::optional<std::string>& frontendUrl() const { return frontendUrl_; }

    bool operator==(const Environment&) const = default;

  private:
    explicit Environment(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::staging;
    std::string baseUrl_;
    std::optional<std::string> frontendUrl_;
};

// Trims Unicode white space and line breaks, then every trailing "/".
std::string normalizedBaseUrl(std::string_view text);
// The backend's URL as the deployment (named environments) or the environment (custom) gives it;
// empty for none, or for a named one the deployment has no URL for. Without `backend`: the
// current deployment's.
std::string backendUrl(const Environment& environment, const Deployment::Backend& backend);
std::string backendUrl(const Environment& environment);
// The API base: the backend followed by "/api/v1"; empty for none.
std::string apiBaseUrl(const Environment& environment, const Deployment::Backend& backend);
std::string apiBaseUrl(const Environment& environment);
// The report viewer's base, always ending with exactly one "/"; empty for none.
std::string frontendBaseUrl(const Environment& environment, const Deployment::Backend& backend);
std::string frontendBaseUrl(const Environment& environment);

}  // namespace halvane
