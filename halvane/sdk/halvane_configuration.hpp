#pragma once
// What an application hands the manager: its API key, its customer key and the backend.
#include <optional>
#include <string>

#include "halvane/sdk/environment.hpp"

namespace halvane {

// Used when the application passes no request key.
inline constexpr const char* defaultRequestKey = "7c1e9b20-3d4a-4f6e-8b15-2a9d0c3e6f71";

class HalvaneConfiguration {
  public:
    // All three must be given; a missing apiKey becomes "", a missing requestKey the default key.
    HalvaneConfiguration(std::optional<std::string> apiKey, std::optional<std::string> requestKey,
                         Environment environment)
        : apiKey_(apiKey.value_or("")),
          requestKey_(requestKey.value_or(defaultRequestKey)),
          environment_(std::move(environment)) {}

    const std::string& apiKey() const { return apiKey_; }
    const std::string& requestKey() const { return requestKey_; }
    const Environment& environment() const { return environment_; }

  private:
    std::string apiKey_;
    std::string requestKey_;
    Environment environment_;
};

}  // namespace halvane

// For the host application, as the framework exports them.
extern "C" const double HalvaneVersionNumber;
extern "C" const unsigned char HalvaneVersionString[];
