#pragma once
// A measurement step as the scan manager drives it: start, stop, and a delegate (held without
// ownership) that hears the step's one end-of-run notification on the main queue.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "halvane/platform/error.hpp"

namespace halvane {

// A part of a step's work that could not be done at all (no ICMP socket, say), with one line
// that says why. Called on the main queue; the step still ends with its one notification.
using ServiceFailureHandler = std::function<void(const Error& error, const std::string& text)>;

// What the scan hands a step when it starts. Each step reads what it needs and nothing else;
// nothing of an earlier scan reaches a step except through here.
struct StepInputs {
    // This scan's router, as its discovery step found it; none when no router answered.
    std::optional<std::string> routerAddress;
    // The backend the manager was configured with, and the key it sends there.
    std::string apiBaseUrl;
    std::string apiKey;
};

template <class Delegate>
class Service {
  public:
    virtual ~Service() = default;
    // The manager starts a step once per scan; a step started again begins a new run.
    virtual void start(const StepInputs& inputs) = 0;
    virtual void stop() = 0;
    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    Delegate* delegate() const { return delegate_; }
    // Main queue only, like the delegate.
    void setFailureHandler(ServiceFailureHandler handler) { failureHandler_ = std::move(handler); }

  protected:
    void reportFailure(const Error& error, const std::string& text) const {
        if (failureHandler_)
            failureHandler_(error, text);
    }

    Delegate* delegate_ = nullptr;

  private:
    ServiceFailureHandler failureHandler_;
};

}  // namespace halvane
