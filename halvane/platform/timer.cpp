#include "halvane/platform/timer.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "halvane/platform/main_queue.hpp"

namespace halvane {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    State(boost::asio::any_io_executor ex, std::chrono::nanoseconds i, bool r, Action a,
          std::uint64_t o)
        : timer(ex), interval(i), repeats(r), action(std::move(a)), owner(o) {}

    void arm(std::chrono::steady_clock::time_point at) {
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
            if (ec || !self->valid.load())
                return;
            if (!self->repeats)
                self->valid = false;
            // A tick that threw ends the timer, owned or not.
            if (self->owner == 0)
                self->action();
            else if (!MainQueue::runOwned(self->owner, self->action))
                return;
            if (self->repeats && self->valid.load()) {
                // Fixed-rate schedule; skip missed ticks rather than firing a burst.
                auto next = at + self->interval;
                auto now = std::chrono::steady_clock::now();
                while (next <= now)
                    next += self->interval;
                self->arm(next);
            }
        });
    }

    boost::asio::steady_timer timer;
    std::chrono::nanoseconds interval;
    bool repeats;
    Action action;
    std::uint64_t owner;  // of the task that scheduled it on the main queue; 0: none
    std::atomic<bool> valid{true};
};

std::shared_ptr<Timer> Timer::scheduled(std::chrono::nanoseconds interval, bool repeats,
                                        Action action) {
    return scheduled(MainQueue::executor(), interval, repeats, std::move(action));
}

std::shared_ptr<Timer> Timer::scheduled(boost::asio::any_io_executor executor,
                                        std::chrono::nanoseconds interval, bool repeats,
                                        Action action) {
    if (repeats && interval <= std::chrono::nanoseconds::zero())
        interval = std::chrono::milliseconds(1);
    // A main-queue timer's tick is a task of whoever scheduled it.
    std::uint64_t owner = executor == MainQueue::executor() ? MainQueue::currentOwner() : 0;
    auto state = std::make_shared<State>(executor, interval, repeats, std::move(action), owner);
    auto at = std::chrono::steady_clock::now() + interval;
    // Arm on the timer's executor: Asio timers are not thread-safe.
    boost::asio::post(executor, [state, at] {
        if (state->valid.load())
            state->arm(at);
    });
    return std::shared_ptr<Timer>(new Timer(std::move(state)));
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer() {
    invalidate();
}

void Timer::invalidate() {
    if (!state_->valid.exchange(false))
        return;
    auto state = state_;
    boost::asio::post(state->timer.get_executor(), [state] {
        state->timer.cancel();
        // Drop what the action captured on its own executor.
        state->action = nullptr;
    });
}

bool Timer::isValid() const {
    return state_->valid.load();
}

}  // namespace halvane
