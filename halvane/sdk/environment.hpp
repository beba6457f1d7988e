#pragma once
// Which backend receives the report and which web front end shows it.
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

class Environment {
  public:
    enum class Kind { staging, production, testing, custom };

    // A zero-initialised environment is staging.
    Environment() = default;
    static Environment staging() { return Environment(Kind::staging); }
    static Environment production() { return Environment(Kind::production); }
    static Environment testing() { return Environment(Kind::testing); }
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
// The API base: the backend followed by "/api/v1".
std::string apiBaseUrl(const Environment& environment);
// The report viewer's base, always ending with exactly one "/".
std::string frontendBaseUrl(const Environment& environment);

}  // namespace halvane
