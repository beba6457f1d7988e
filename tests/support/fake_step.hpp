#pragma once
// A scan step for manager tests: it measures nothing; it ends when told to (or at once when
// `autoFinish`), and counts its starts and stops.
#include <atomic>
#include <functional>
#include <memory>

#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/report/service_type.hpp"

namespace halvane::test {

template <class Delegate>
class FakeStep : public Service<Delegate> {
  public:
    FakeStep(ServiceType type, std::function<void(Delegate&)> notify)
        : type_(type), notify_(std::move(notify)) {}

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
    ServiceType type_;
    std::function<void(Delegate&)> notify_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane::test
