#pragma once
// A measurement step as the scan manager drives it: start, stop, and a delegate (held without
// ownership) that hears the step's one end-of-run notification on the main queue.
#include <functional>
#include <string>
#include <utility>

#include "halvane/platform/error.hpp"

namespace halvane {

// A part of a step's work that could not be done at all (no ICMP socket, say), with one line
// that says why. Called on the main queue; the step still ends with its one notification.
using ServiceFailureHandler = std::function<void(const Error& error, const std::string& text)>;

template <class Delegate>
class Service {
  public:
    virtual ~Service() = default;
    virtual void start() = 0;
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
