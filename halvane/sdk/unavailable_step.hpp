#pragma once
// A step this build cannot measure: it measures nothing, says so on the log, and ends at once so
// the scan goes on. The report keeps that step's fields empty.
#include <functional>
#include <memory>
#include <string>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/report/report_store.hpp"

namespace halvane {

template <class Delegate>
class UnavailableStep : public Service<Delegate> {
  public:
    UnavailableStep(ServiceType type, std::function<void(Delegate&)> notify)
        : type_(type), notify_(std::move(notify)) {}

    void start() override {
        if (!mayStart(type_))
            return;
        log::standardOutput(std::string(rawValue(type_)) +
                            ": not measured: this build has no implementation of this step");
        std::weak_ptr<bool> alive = alive_;
        MainQueue::post([this, alive] {
            if (alive.expired() || this->delegate_ == nullptr)
                return;
            notify_(*this->delegate_);
        });
    }
    void stop() override {}

  private:
    ServiceType type_;
    std::function<void(Delegate&)> notify_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
