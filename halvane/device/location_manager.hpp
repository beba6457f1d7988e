#pragma once
// The phone's position and its country and region, gathered beside the scan: once permission is
// granted it takes one fix, keeps its latitude and longitude and reverse-geocodes them; each scan's
// record takes what is known when it is submitted. When location fails it tells the user why and
// offers the settings. Not a step of the scan: nothing waits for it, so a report may go out without
// a position.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/device/location_provider.hpp"

namespace halvane {

// The message shown after a location failure in that permission state; none for the others.
std::optional<std::string> locationAlertMessage(AuthorizationStatus status);

// Where the device is, as far as known.
struct DevicePosition {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> country;  // valid UTF-8
    std::optional<std::string> region;   // valid UTF-8

    bool operator==(const DevicePosition&) const = default;
};

class LocationManager {
  public:
    // Create on the main queue. Asks for permission at once. Without a provider it does nothing
    // and the position stays unknown.
    explicit LocationManager(std::shared_ptr<LocationProvider> provider);
    // On the main queue: no provider report reaches this object afterwards.
    ~LocationManager();
    LocationManager(const LocationManager&) = delete;
    LocationManager& operator=(const LocationManager&) = delete;

    // The provider's reports, on the main queue.
    void locationManagerDidChangeAuthorization();
    void locationManagerDidUpdateLocations(const std::vector<Location>& locations);
    void locationManagerDidFailWithError(const LocationError& error);

    // Main queue.
    const DevicePosition& position() const { return position_; }

  private:
    class Relay;

    void showAlert(const std::string& message);

    DevicePosition position_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<LocationProvider> locationManager_;  // the platform's location manager
    std::shared_ptr<Relay> relay_;
};

}  // namespace halvane
