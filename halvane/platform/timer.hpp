#pragma once
// One-shot and repeating timers that can be invalidated, on a given executor (default: the main
// queue). Invalidation from the timer's own executor guarantees the action never runs again.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

namespace halvane {

class Timer {
  public:
    using Action = std::function<void()>;

    static std::shared_ptr<Timer> scheduled(std::chrono::nanoseconds interval, bool repeats,
                                            Action action);
    static std::shared_ptr<Timer> scheduled(boost::asio::any_io_executor executor,
                                            std::chrono::nanoseconds interval, bool repeats,
                                            Action action);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void invalidate();
    bool isValid() const;

  private:
    struct State;
    explicit Timer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace halvane
