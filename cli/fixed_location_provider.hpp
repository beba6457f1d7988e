#pragma once
// Location services for the command line: always authorised, one fixed position per start of
// updates, and the place names given on the command line (a geocoding error without them).
#include <cstdio>
#include <mutex>

#include "cli/scan_options.hpp"
#include "halvane/device/location_provider.hpp"

namespace halvane::cli {

class FixedLocationProvider : public LocationProvider {
  public:
    explicit FixedLocationProvider(LocationOption option) : option_(std::move(option)) {}

    void setDelegate(std::weak_ptr<LocationProviderDelegate> delegate) override {
        {
            std::lock_guard lock(mutex_);
            delegate_ = std::move(delegate);
        }
        if (auto d = current())
            d->locationManagerDidChangeAuthorization();
    }
    AuthorizationStatus authorizationStatus() override {
        return AuthorizationStatus::authorizedAlways;
    }
    void requestAlwaysAuthorization() override {}
    void requestWhenInUseAuthorization() override {}
    void startUpdatingLocation() override {
        if (auto d = current())
            d->locationManagerDidUpdateLocations({{option_.latitude, option_.longitude}});
    }
    void stopUpdatingLocation() override {}
    void reverseGeocodeLocation(const Location&, GeocodeCompletion completion) override {
        if (option_.named) {
            completion({Placemark{option_.country, option_.region}}, std::nullopt);
        } else {
            completion({}, LocationError{1, "no country or region given with --location"});
        }
    }
    void showAlert(const std::string& message, std::vector<AlertAction>) override {
        std::fprintf(stderr, "halvane: location: %s\n", message.c_str());
    }
    void openSettings() override {}

  private:
    std::shared_ptr<LocationProviderDelegate> current() {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }

    const LocationOption option_;
    std::mutex mutex_;
    std::weak_ptr<LocationProviderDelegate> delegate_;
};

}  // namespace halvane::cli
