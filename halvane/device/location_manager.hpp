#pragma once
// The phone's position and its country and region, gathered beside the scan: once permission is
// granted it takes one fix, writes latitude and longitude into the report under construction and
// reverse-geocodes them. When location fails it tells the user why and offers the settings.
// Not a step of the scan: nothing waits for it, so a report may go out without a position.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/device/location_provider.hpp"

namespace halvane {

// The message shown after a location failure in that permission state; none for the others.
std::optional<std::string> locationAlertMessage(AuthorizationStatus status);

class LocationManager {
  public:
    // Create on the main queue. Asks for permission at once. Without a provider it does nothing
    // and the report's location fields stay absent.
    explicit LocationManager(std::shared_ptr<LocationProvider> provider);
    // On the main queue: no provider report reaches this object afterwards.
    ~LocationManager();
    LocationManager(const LocationManager&) = delete;
    LocationManager& operator=(const LocationManager&) = delete;

    // The provider's reports, on the main queue.
    void locationManagerDidChangeAuthorization();
    void locationManagerDidUpdateLocations(const std::vector<Location>& locations);
    void locationManagerDidFailWithError(const LocationError& error);

  private:
    class Relay;

    void showAlert(const std::string& message);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<LocationProvider> locationManager_;  // the platform's location manager
    std::shared_ptr<Relay> relay_;
};

}  // namespace halvane
