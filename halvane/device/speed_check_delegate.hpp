#pragma once

namespace halvane {

class SpeedCheckDelegate {
  public:
    virtual ~SpeedCheckDelegate() = default;
    // The speed test is over (not sent when it was cancelled).
    virtual void speedCheckDidFinish() = 0;
};

}  // namespace halvane
