#pragma once
// What the embedding application supplies for location: its permission state, position fixes,
// reverse geocoding and a way to show the user a message. Linux has no system location service
// the library could rely on, so the application (or the command line, from a fixed position)
// implements this; without one the report simply carries no position.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

// The platform's permission states, with their numeric values; a provider may report others,
// which the location manager ignores.
enum class AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

enum class LocationAccuracy { best };

struct Location {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    bool operator==(const Location&) const = default;
};

struct LocationError {
    std::int64_t code = 0;
    std::string localizedDescription;
    bool operator==(const LocationError&) const = default;
};

// One reverse-geocoding result; either name may be unknown.
struct Placemark {
    std::optional<std::string> country;
    std::optional<std::string> administrativeArea;
    bool operator==(const Placemark&) const = default;
};

// A button of a message shown to the user; an empty handler only dismisses the message.
struct AlertAction {
    std::string title;
    std::function<void()> handler;
};

// What the provider reports. Calls may come from any thread; the location manager moves them to
// the main queue.
class LocationProviderDelegate {
  public:
    virtual ~LocationProviderDelegate() = default;
    virtual void locationManagerDidChangeAuthorization() = 0;
    virtual void locationManagerDidUpdateLocations(const std::vector<Location>& locations) = 0;
    virtual void locationManagerDidFailWithError(const LocationError& error) = 0;
};

class LocationProvider {
  public:
    using GeocodeCompletion =
        std::function<void(std::vector<Placemark> placemarks, std::optional<LocationError> error)>;

    virtual ~LocationProvider() = default;

    // The delegate is held weakly: lock it for each call and drop the call when it is gone.
    // Like the platform's location manager, the provider reports its current authorisation once
    // after a delegate is set (locationManagerDidChangeAuthorization), then at every change.
    virtual void setDelegate(std::weak_ptr<LocationProviderDelegate> delegate) = 0;
    virtual void setDesiredAccuracy(LocationAccuracy accuracy) { (void)accuracy; }
    virtual AuthorizationStatus authorizationStatus() = 0;
    virtual void requestAlwaysAuthorization() = 0;
    virtual void requestWhenInUseAuthorization() = 0;
    // While updating, fixes go to locationManagerDidUpdateLocations, failures to
    // locationManagerDidFailWithError.
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
    // Calls completion exactly once, from any thread: placemarks (possibly none) or an error.
    virtual void reverseGeocodeLocation(const Location& location, GeocodeCompletion completion) = 0;
    // Shows a message without title and with the given buttons, when the application can show
    // one at all.
    virtual void showAlert(const std::string& message, std::vector<AlertAction> actions) = 0;
    // Takes the user to the application's location settings.
    virtual void openSettings() = 0;
};

}  // namespace halvane
