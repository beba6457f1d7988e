#pragma once
// A scan step for manager tests: it measures nothing; it ends when told to (or at once when
// `autoFinish`), and counts its starts and stops.
#include <atomic>
#include <functional>
#include <memory>

#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/sdk/scan_services.hpp"

namespace halvane::test {

template <class Delegate>
class FakeStep : public Service<Delegate> {
  public:
    explicit FakeStep(std::function<void(Delegate&)> notify) : notify_(std::move(notify)) {}

    void start(const StepInputs& given) override {
        inputs = given;
        ++starts;
        if (autoFinish)
            finish();
    }
    void stop() override {
        ++stops;
        // Some services report their end from inside stop(), on the caller's stack.
        if (finishOnStop && this->delegate_ != nullptr)
            notify_(*this->delegate_);
    }

    // Delivers the step's end notification later on the main queue.
    void finish() {
        std::weak_ptr<bool> alive = alive_;
        MainQueue::post([this, alive] {
            if (!alive.expired() && this->delegate_ != nullptr)
                notify_(*this->delegate_);
        });
    }

    std::atomic<bool> autoFinish{true};
    std::atomic<bool> finishOnStop{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    StepInputs inputs;  // the last start's (main queue)

  private:
    std::function<void(Delegate&)> notify_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Every step a FakeStep that ends at once with nothing measured; a test replaces the ones it
// examines.
inline ScanServices fakeSteps() {
    ScanServices s;
    s.speedCheck =
        std::make_unique<FakeStep<SpeedCheckDelegate>>([](auto& d) { d.speedCheckDidFinish({}); });
    s.ssdp = std::make_unique<FakeStep<SSDPClientServiceDelegate>>(
        [](auto& d) { d.ssdpClientServiceDidFinish({}); });
    s.serverConnectivity = std::make_unique<FakeStep<ServerConnectivityServiceDelegate>>(
        [](auto& d) { d.serverConnectivityServiceDidFinish({}); });
    s.traceroute = std::make_unique<FakeStep<TracerouteServiceDelegate>>(
        [](auto& d) { d.tracerouteServiceDidFinish({}); });
    s.connectionQuality = std::make_unique<FakeStep<ConnectionQualityServiceDelegate>>(
        [](auto& d) { d.connectionQualityServiceDidFinish({}); });
    s.lan = std::make_unique<FakeStep<LanScanServiceDelegate>>(
        [](auto& d) { d.lanScanServiceDidFinish({}); });
    s.ssid = std::make_unique<FakeStep<SSIDServiceDelegate>>(
        [](auto& d) { d.ssidServiceDidFinish({}); });
    return s;
}

}  // namespace halvane::test
