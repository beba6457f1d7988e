#include "halvane/device/location_manager.hpp"

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/report/report.hpp"

namespace halvane {
namespace {

bool isAuthorized(AuthorizationStatus status) {
    return status == AuthorizationStatus::authorizedAlways ||
           status == AuthorizationStatus::authorizedWhenInUse;
}

}  // namespace

std::optional<std::string> locationAlertMessage(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined:
            return "Location Access is not determined yet.";
        case AuthorizationStatus::restricted:
            return "Location Access is restricted.";
        case AuthorizationStatus::denied:
            return "Location Access is Denied, please allow to access your location";
        case AuthorizationStatus::authorizedAlways:
        case AuthorizationStatus::authorizedWhenInUse:
            break;
    }
    return std::nullopt;
}

// What the provider holds (weakly). Providers may call from any thread and may outlive the
// manager; every report is moved to the main queue and dropped there once the manager is gone.
class LocationManager::Relay : public LocationProviderDelegate {
  public:
    Relay(LocationManager* owner, std::weak_ptr<bool> alive)
        : owner_(owner), alive_(std::move(alive)) {}

    void locationManagerDidChangeAuthorization() override {
        deliver([](LocationManager& m) { m.locationManagerDidChangeAuthorization(); });
    }
    void locationManagerDidUpdateLocations(const std::vector<Location>& locations) override {
        deliver(
            [locations](LocationManager& m) { m.locationManagerDidUpdateLocations(locations); });
    }
    void locationManagerDidFailWithError(const LocationError& error) override {
        deliver([error](LocationManager& m) { m.locationManagerDidFailWithError(error); });
    }

    // Runs fn on the main queue if the manager still exists then.
    void deliver(std::function<void(LocationManager&)> fn) const {
        MainQueue::post([alive = alive_, owner = owner_, fn = std::move(fn)] {
            if (!alive.expired())
                fn(*owner);
        });
    }

  private:
    LocationManager* const owner_;
    // Expires when the manager is destroyed (on the main queue, where it is checked).
    const std::weak_ptr<bool> alive_;
};

LocationManager::LocationManager(std::shared_ptr<LocationProvider> provider)
    : locationManager_(std::move(provider)), relay_(std::make_shared<Relay>(this, alive_)) {
    if (!locationManager_)
        return;
    locationManager_->setDelegate(relay_);
    locationManager_->setDesiredAccuracy(LocationAccuracy::best);
    locationManager_->requestAlwaysAuthorization();
    locationManager_->requestWhenInUseAuthorization();
}

LocationManager::~LocationManager() = default;

void LocationManager::locationManagerDidChangeAuthorization() {
    if (!locationManager_)
        return;
    if (isAuthorized(locationManager_->authorizationStatus()))
        locationManager_->startUpdatingLocation();
}

void LocationManager::locationManagerDidUpdateLocations(const std::vector<Location>& locations) {
    if (!locationManager_)
        return;
    // One fix per grant: later positions are not needed for the report.
    locationManager_->stopUpdatingLocation();
    if (locations.empty())
        return;
    const Location& location = locations.back();
    position_.latitude = location.latitude;
    position_.longitude = location.longitude;

    std::shared_ptr<const Relay> relay = relay_;
    locationManager_->reverseGeocodeLocation(
        location, [relay](std::vector<Placemark> placemarks, std::optional<LocationError> error) {
            relay->deliver([placemarks = std::move(placemarks),
                            error = std::move(error)](LocationManager& m) {
                if (error) {
                    log::standardOutput("reverse geocode failed: " + error->localizedDescription);
                    return;
                }
                if (placemarks.empty())
                    return;
                // The application's geocoder may hand any bytes; the record takes valid text.
                DevicePosition& p = m.position_;
                p.country = placemarks.front().country;
                p.region = placemarks.front().administrativeArea;
                repairTexts(p.country);
                repairTexts(p.region);
            });
        });
}

void LocationManager::locationManagerDidFailWithError(const LocationError& error) {
    (void)error;
    if (!locationManager_)
        return;
    locationManager_->stopUpdatingLocation();
    AuthorizationStatus status = locationManager_->authorizationStatus();
    if (isAuthorized(status)) {
        locationManager_->startUpdatingLocation();
        return;
    }
    if (auto message = locationAlertMessage(status))
        showAlert(*message);
}

void LocationManager::showAlert(const std::string& message) {
    std::weak_ptr<LocationProvider> provider = locationManager_;
    std::vector<AlertAction> actions;
    actions.push_back({"OK", nullptr});
    actions.push_back({"Settings", [provider] {
                           if (auto p = provider.lock())
                               p->openSettings();
                       }});
    locationManager_->showAlert(message, std::move(actions));
}

}  // namespace halvane
