#pragma once
// A measurement step as the scan manager drives it: start, stop, and a delegate (held without
// ownership) that hears the step's one end-of-run notification on the main queue.
namespace halvane {

template <class Delegate>
class Service {
  public:
    virtual ~Service() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    Delegate* delegate() const { return delegate_; }

  protected:
    Delegate* delegate_ = nullptr;
};

}  // namespace halvane
