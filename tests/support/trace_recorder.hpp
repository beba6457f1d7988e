#pragma once
// A PhoneTraceRoute delegate for tests: keeps every hop record and counts the finishes, with
// waits that give up at a deadline.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "halvane/traceroute/phone_trace_route.hpp"

namespace halvane::test {

class TraceRecorder : public PhoneTraceRouteDelegate {
  public:
    void tracerouteWithUCTraceRouteTracertResult(PhoneTraceRoute&,
                                                 const PTracerRouteResModel& result) override {
        {
            std::lock_guard lock(mutex_);
            hops_.push_back(result);
            if (finishes_ > 0)
                hopAfterFinish_ = true;
        }
        changed_.notify_all();
    }
    void tracerouteFinishedWithUCTraceRoute(PhoneTraceRoute&) override {
        {
            std::lock_guard lock(mutex_);
            ++finishes_;
        }
        changed_.notify_all();
    }

    bool waitForFinish(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return finishes_ > 0; });
    }
    bool waitForHops(std::size_t count, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return hops_.size() >= count; });
    }

    std::vector<PTracerRouteResModel> hops() const {
        std::lock_guard lock(mutex_);
        return hops_;
    }
    int finishes() const {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    bool hopAfterFinish() const {
        std::lock_guard lock(mutex_);
        return hopAfterFinish_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PTracerRouteResModel> hops_;
    int finishes_ = 0;
    bool hopAfterFinish_ = false;
};

}  // namespace halvane::test
