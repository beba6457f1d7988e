#include <gtest/gtest.h>

#include <mutex>

#include "halvane/device/location_manager.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "tests/support/fake_step.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/utf8_cases.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace halvane::test;

namespace {

// Location services as a test drives them: it records what the manager asks for, answers
// geocoding as told, and lets the test play the platform's reports.
class FakeLocationProvider : public LocationProvider {
  public:
    struct Alert {
        std::string message;
        std::vector<AlertAction> actions;
    };

    void setDelegate(std::weak_ptr<LocationProviderDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
        calls.push_back("setDelegate");
    }
    void setDesiredAccuracy(LocationAccuracy) override { record("setDesiredAccuracy(best)"); }
    AuthorizationStatus authorizationStatus() override {
        std::lock_guard lock(mutex_);
        return status;
    }
    void requestAlwaysAuthorization() override { record("requestAlwaysAuthorization"); }
    void requestWhenInUseAuthorization() override { record("requestWhenInUseAuthorization"); }
    void startUpdatingLocation() override {
        std::lock_guard lock(mutex_);
        ++starts;
        updating = true;
    }
    void stopUpdatingLocation() override {
        std::lock_guard lock(mutex_);
        ++stops;
        updating = false;
    }
    void reverseGeocodeLocation(const Location& location, GeocodeCompletion completion) override {
        std::lock_guard lock(mutex_);
        geocoded.push_back(location);
        completion(placemarks, geocodeError);
    }
    void showAlert(const std::string& message, std::vector<AlertAction> actions) override {
        std::lock_guard lock(mutex_);
        alerts.push_back({message, std::move(actions)});
    }
    void openSettings() override {
        std::lock_guard lock(mutex_);
        ++settingsOpened;
    }

    // The platform's side, as the test plays it.
    std::shared_ptr<LocationProviderDelegate> delegate() {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void grant(AuthorizationStatus s) {
        set([&] { status = s; });
        if (auto d = delegate())
            d->locationManagerDidChangeAuthorization();
    }
    template <class F>
    void set(F f) {
        std::lock_guard lock(mutex_);
        f();
    }
    template <class F>
    auto read(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }

    AuthorizationStatus status = AuthorizationStatus::notDetermined;
    std::vector<std::string> calls;
    int starts = 0;
    int stops = 0;
    bool updating = false;
    std::vector<Location> geocoded;
    std::vector<Placemark> placemarks;
    std::optional<LocationError> geocodeError;
    std::vector<Alert> alerts;
    int settingsOpened = 0;

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::weak_ptr<LocationProviderDelegate> delegate_;
};

struct Fields {
    std::optional<double> latitude, longitude;
    std::optional<std::string> country, region;
    bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const DevicePosition& p) {
    return {p.latitude, p.longitude, p.country, p.region};
}

// Reports travel to the main queue and geocoding answers take one more trip: let both land.
void settle() {
    for (int i = 0; i < 4; ++i)
        MainQueue::sync([] {});
}

class LocationManagerTest : public ::testing::Test {
  protected:
    LocationManagerTest() {
        MainQueue::sync([&] { manager_ = std::make_unique<LocationManager>(provider_); });
    }
    ~LocationManagerTest() override {
        MainQueue::sync([&] { manager_.reset(); });
    }

    // The position as known now; none once the manager is gone.
    Fields reportFields() {
        Fields f;
        MainQueue::sync([&] {
            if (manager_)
                f = fieldsOf(manager_->position());
        });
        return f;
    }

    void deliver(std::vector<Location> locations) {
        provider_->delegate()->locationManagerDidUpdateLocations(locations);
        settle();
    }
    void fail() {
        provider_->delegate()->locationManagerDidFailWithError(
            {1, "The operation couldn't be completed."});
        settle();
    }

    std::shared_ptr<FakeLocationProvider> provider_ = std::make_shared<FakeLocationProvider>();
    std::unique_ptr<LocationManager> manager_;
};

}  // namespace

TEST_F(LocationManagerTest, AsksForPermissionAtOnceAndStartsOnlyWhenAuthorised) {
    EXPECT_EQ(
        provider_->read([&] { return provider_->calls; }),
        (std::vector<std::string>{"setDelegate", "setDesiredAccuracy(best)",
                                  "requestAlwaysAuthorization", "requestWhenInUseAuthorization"}));
    struct Case {
        AuthorizationStatus status;
        int starts;
    };
    const Case cases[] = {
        {AuthorizationStatus::notDetermined, 0},    {AuthorizationStatus::restricted, 0},
        {AuthorizationStatus::denied, 0},           {static_cast<AuthorizationStatus>(7), 0},
        {AuthorizationStatus::authorizedAlways, 1}, {AuthorizationStatus::authorizedWhenInUse, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        provider_->set([&] { provider_->starts = 0; });
        provider_->grant(c.status);
        settle();
        EXPECT_EQ(provider_->read([&] { return provider_->starts; }), c.starts);
        EXPECT_TRUE(provider_->read([&] { return provider_->alerts.empty(); }));
    }
    EXPECT_EQ(reportFields(), Fields{});
}

TEST_F(LocationManagerTest, TheLastOfSeveralLocationsIsWrittenAndUpdatesStop) {
    provider_->set([&] { provider_->placemarks = {{"Austria", "Tyrol"}}; });
    provider_->grant(AuthorizationStatus::authorizedWhenInUse);
    settle();
    ASSERT_TRUE(provider_->read([&] { return provider_->updating; }));

    deliver({{10.5, 20.25}, {11.5, 21.25}, {47.26, 11.39}});
    EXPECT_FALSE(provider_->read([&] { return provider_->updating; }));
    EXPECT_EQ(provider_->read([&] { return provider_->geocoded; }),
              (std::vector<Location>{{47.26, 11.39}}));
    EXPECT_EQ(reportFields(), (Fields{47.26, 11.39, "Austria", "Tyrol"}));
}

TEST_F(LocationManagerTest, NamesFromTheGeocoderBecomeValidText) {
    provider_->grant(AuthorizationStatus::authorizedWhenInUse);
    settle();
    for (const auto& c : utf8Cases()) {
        SCOPED_TRACE(c.why);
        provider_->set([&] { provider_->placemarks = {{c.bytes, "Region " + c.bytes}}; });
        deliver({{40.42, -3.7}});
        EXPECT_EQ(reportFields(), (Fields{40.42, -3.7, c.valid, "Region " + c.valid}));
    }
}

TEST_F(LocationManagerTest, AnEmptyListOnlyStopsUpdates) {
    provider_->set([&] { provider_->placemarks = {{"Kept", "Kept too"}}; });
    deliver({{1.0, 2.0}});
    provider_->set([&] { provider_->geocoded.clear(); });
    provider_->grant(AuthorizationStatus::authorizedAlways);
    settle();
    deliver({});
    EXPECT_FALSE(provider_->read([&] { return provider_->updating; }));
    EXPECT_TRUE(provider_->read([&] { return provider_->geocoded.empty(); }));
    EXPECT_EQ(reportFields(), (Fields{1.0, 2.0, "Kept", "Kept too"}));
}

TEST_F(LocationManagerTest, APlacemarkWithoutNamesReplacesEarlierValuesWithAbsentOnes) {
    provider_->set([&] { provider_->placemarks = {{"France", "Brittany"}}; });
    deliver({{48.1, -1.68}});
    ASSERT_EQ(reportFields(), (Fields{48.1, -1.68, "France", "Brittany"}));

    provider_->set([&] { provider_->placemarks = {{std::nullopt, "Normandy"}, {"Other", "X"}}; });
    deliver({{49.18, -0.37}});
    EXPECT_EQ(reportFields(), (Fields{49.18, -0.37, std::nullopt, "Normandy"}));

    // No placemark at all changes nothing beyond the coordinates.
    provider_->set([&] { provider_->placemarks = {}; });
    deliver({{50.0, 1.0}});
    EXPECT_EQ(reportFields(), (Fields{50.0, 1.0, std::nullopt, "Normandy"}));
}

TEST_F(LocationManagerTest, AGeocodingErrorIsLoggedAndTheCoordinatesStay) {
    provider_->set([&] { provider_->placemarks = {{"Before", "Before"}}; });
    deliver({{1.0, 2.0}});
    std::vector<std::string> lines;
    std::mutex linesMutex;
    auto previous = log::setSink([&](log::Channel channel, std::string_view text) {
        std::lock_guard lock(linesMutex);
        if (channel == log::Channel::standardOutput)
            lines.emplace_back(text);
    });
    provider_->set([&] {
        provider_->placemarks = {{"Ignored", "Ignored"}};
        provider_->geocodeError = LocationError{2, "The network connection was lost."};
    });
    deliver({{52.52, 13.40}});
    log::setSink(previous);
    EXPECT_EQ(lines,
              std::vector<std::string>{"reverse geocode failed: The network connection was lost."});
    EXPECT_EQ(reportFields(), (Fields{52.52, 13.40, "Before", "Before"}));
}

TEST_F(LocationManagerTest, AFailureExplainsThePermissionStateOrTriesAgain) {
    struct Case {
        AuthorizationStatus status;
        std::optional<std::string> message;
        int restarts;
    };
    const Case cases[] = {
        {AuthorizationStatus::notDetermined, "Location Access is not determined yet.", 0},
        // Says what the state is; "is not restricted" would tell the user the opposite.
        {AuthorizationStatus::restricted, "Location Access is restricted.", 0},
        {AuthorizationStatus::denied,
         "Location Access is Denied, please allow to access your location", 0},
        {AuthorizationStatus::authorizedAlways, std::nullopt, 1},
        {AuthorizationStatus::authorizedWhenInUse, std::nullopt, 1},
        {static_cast<AuthorizationStatus>(9), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        provider_->set([&] {
            provider_->status = c.status;
            provider_->alerts.clear();
            provider_->starts = provider_->stops = 0;
            provider_->settingsOpened = 0;
        });
        fail();
        EXPECT_EQ(provider_->read([&] { return provider_->stops; }), 1);
        EXPECT_EQ(provider_->read([&] { return provider_->starts; }), c.restarts);
        auto alerts = provider_->read([&] { return provider_->alerts; });
        if (!c.message) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, *c.message);
        ASSERT_EQ(alerts[0].actions.size(), 2u);
        EXPECT_EQ(alerts[0].actions[0].title, "OK");
        EXPECT_FALSE(alerts[0].actions[0].handler);
        EXPECT_EQ(alerts[0].actions[1].title, "Settings");
        ASSERT_TRUE(alerts[0].actions[1].handler);
        alerts[0].actions[1].handler();
        EXPECT_EQ(provider_->read([&] { return provider_->settingsOpened; }), 1);
    }
    EXPECT_EQ(reportFields(), Fields{});
}

TEST_F(LocationManagerTest, ReportsAfterTheManagerIsGoneAreDropped) {
    // A provider that is in the middle of a call holds the delegate while the manager goes.
    auto delegate = provider_->delegate();
    ASSERT_TRUE(delegate);
    MainQueue::sync([&] { manager_.reset(); });
    delegate->locationManagerDidUpdateLocations({{1.0, 2.0}});
    delegate->locationManagerDidFailWithError({1, "late"});
    settle();
    EXPECT_EQ(reportFields(), Fields{});
    EXPECT_EQ(provider_->read([&] { return provider_->stops; }), 0);
    // Once that call is over, the provider's reference has expired.
    delegate.reset();
    EXPECT_FALSE(provider_->delegate());
}

TEST(LocationManagerInScanManager, TheSubmittedRecordCarriesThePosition) {
    TestHttpServer backend([](const TestHttpRequest& r) {
        if (r.target == "/ip")
            return TestHttpResponse::text("203.0.113.7\n");
        return TestHttpResponse::text(R"({"data":"https://x/r?verification_token=t"})");
    });
    Deployment deployment = Deployment::builtIn();
    deployment.publicIpUrl = backend.url("/ip");
    Deployment::setCurrent(deployment);
    auto provider = std::make_shared<FakeLocationProvider>();
    provider->set([&] {
        provider->status = AuthorizationStatus::authorizedAlways;
        provider->placemarks = {{"Italy", "Lazio"}};
    });
    ScanServices services = fakeSteps();
    services.locationProvider = provider;
    auto manager = std::make_unique<HalvaneManager>(
        HalvaneConfiguration("key", std::nullopt, Environment::custom(backend.url("/"))),
        std::move(services));
    RecordingDelegate app;
    manager->setDelegate(&app);
    auto calls = provider->read([&] { return provider->calls; });
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "setDelegate");

    provider->grant(AuthorizationStatus::authorizedAlways);
    settle();
    ASSERT_EQ(provider->read([&] { return provider->starts; }), 1);
    provider->delegate()->locationManagerDidUpdateLocations({{41.9, 12.5}});
    settle();
    manager->start();
    ASSERT_TRUE(app.waitFor([](const RecordingDelegate& d) { return !d.finished.empty(); }));
    auto body = nlohmann::json::parse(backend.requests().back().body);
    EXPECT_EQ(body["gps_latitude"], 41.9);
    EXPECT_EQ(body["gps_longitude"], 12.5);
    EXPECT_EQ(body["country"], "Italy");
    EXPECT_EQ(body["region"], "Lazio");

    manager.reset();
    EXPECT_FALSE(provider->delegate());
    Deployment::setCurrent(Deployment::builtIn());
}
