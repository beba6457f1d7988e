#include "halvane/platform/main_queue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "halvane/platform/log.hpp"

namespace halvane {
namespace {

struct Listeners {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, MainQueue::FailureListener> byId;
};

Listeners& listeners() {
    static Listeners instance;
    return instance;
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// On the main queue, after a task threw. A listener that throws in turn is logged too.
void taskFailed(const std::exception_ptr& failure) {
    std::string what = describe(failure);
    log::systemLog("A task on the main queue failed: " + what);
    std::vector<MainQueue::FailureListener> toCall;
    {
        std::lock_guard lock(listeners().mutex);
        for (const auto& [id, listener] : listeners().byId)
            toCall.push_back(listener);
    }
    for (const auto& listener : toCall) {
        try {
            listener(what);
        } catch (...) {
            log::systemLog("A failure listener of the main queue failed: " +
                           describe(std::current_exception()));
        }
    }
}

class Loop {
  public:
    Loop() : guard_(boost::asio::make_work_guard(context_)) {
        thread_ = std::thread([this] {
            threadId_ = std::this_thread::get_id();
            started_.set_value();
            runGuarded();
        });
        started_.get_future().wait();
    }
    ~Loop() {
        guard_.reset();
        context_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    // An exception from a handler leaves run(); asio lets run() be called again at once, so one
    // failing task costs only itself, never the process (std::terminate) or the loop.
    void runGuarded() {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                taskFailed(std::current_exception());
            }
        }
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::thread::id threadId_;
    std::promise<void> started_;
};

Loop& loop() {
    // A function-local static: destroyed (and its thread joined) at exit.
    static Loop instance;
    return instance;
}

}  // namespace

boost::asio::io_context& MainQueue::context() {
    return loop().context_;
}

boost::asio::any_io_executor MainQueue::executor() {
    return loop().context_.get_executor();
}

void MainQueue::post(std::function<void()> fn) {
    boost::asio::post(loop().context_, std::move(fn));
}

bool MainQueue::isCurrent() {
    return std::this_thread::get_id() == loop().threadId_;
}

void MainQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    boost::asio::post(loop().context_, [&] {
        // The caller waits for this task: it must finish even when fn throws.
        try {
            fn();
        } catch (...) {
            taskFailed(std::current_exception());
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::uint64_t MainQueue::addFailureListener(FailureListener listener) {
    std::lock_guard lock(listeners().mutex);
    std::uint64_t id = listeners().nextId++;
    listeners().byId.emplace(id, std::move(listener));
    return id;
}

void MainQueue::removeFailureListener(std::uint64_t id) {
    std::lock_guard lock(listeners().mutex);
    listeners().byId.erase(id);
}

}  // namespace halvane
