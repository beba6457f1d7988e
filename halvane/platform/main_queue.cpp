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
    struct Entry {
        MainQueue::FailureListener listener;
        bool isOwner = false;  // hears its own tasks' failures, and those of tasks of no owner
    };
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Entry> byId;
};

Listeners& listeners() {
    static Listeners instance;
    return instance;
}

std::uint64_t addListener(MainQueue::FailureListener listener, bool isOwner) {
    std::lock_guard lock(listeners().mutex);
    std::uint64_t id = listeners().nextId++;
    listeners().byId.emplace(id, Listeners::Entry{std::move(listener), isOwner});
    return id;
}

void removeListener(std::uint64_t id) {
    std::lock_guard lock(listeners().mutex);
    listeners().byId.erase(id);
}

// The owner of the task this thread runs; set around owned tasks and what carries them over.
thread_local std::uint64_t currentOwnerId = 0;

class OwnerScope {
  public:
    explicit OwnerScope(std::uint64_t owner) : saved_(std::exchange(currentOwnerId, owner)) {}
    ~OwnerScope() { currentOwnerId = saved_; }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

  private:
    std::uint64_t saved_;
};

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// Those who hear a failure of `owner`'s task: that owner alone (nobody once it is gone), or for
// a task of no owner every listener and every owner.
std::vector<MainQueue::FailureListener> listenersOf(std::uint64_t owner) {
    std::vector<MainQueue::FailureListener> found;
    std::lock_guard lock(listeners().mutex);
    if (owner != 0) {
        auto it = listeners().byId.find(owner);
        if (it != listeners().byId.end() && it->second.isOwner)
            found.push_back(it->second.listener);
        return found;
    }
    for (const auto& [id, entry] : listeners().byId)
        found.push_back(entry.listener);
    return found;
}

// On the main queue, after a task threw. A listener that throws in turn is logged too.
void taskFailed(std::uint64_t owner, const std::exception_ptr& failure) {
    std::string what = describe(failure);
    log::systemLog("A task on the main queue failed: " + what);
    OwnerScope scope(owner);
    for (const auto& listener : listenersOf(owner)) {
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
                // A handler that ran under no owner (a socket's, say).
                taskFailed(0, std::current_exception());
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

MainQueue::Owner::Owner(FailureListener onFailure)
    : id_(addListener(std::move(onFailure), /*isOwner=*/true)) {}

MainQueue::Owner::~Owner() {
    removeListener(id_);
}

void MainQueue::post(std::function<void()> fn) {
    std::uint64_t owner = currentOwnerId;
    if (owner == 0) {
        boost::asio::post(loop().context_, std::move(fn));
        return;
    }
    boost::asio::post(loop().context_, [owner, fn = std::move(fn)] { runOwned(owner, fn); });
}

void MainQueue::post(const Owner& owner, std::function<void()> fn) {
    boost::asio::post(loop().context_,
                      [owner = owner.id(), fn = std::move(fn)] { runOwned(owner, fn); });
}

bool MainQueue::isCurrent() {
    return std::this_thread::get_id() == loop().threadId_;
}

std::uint64_t MainQueue::currentOwner() {
    return currentOwnerId;
}

std::function<void()> MainQueue::carryOwner(std::function<void()> fn) {
    std::uint64_t owner = currentOwnerId;
    if (owner == 0)
        return fn;
    return [owner, fn = std::move(fn)] {
        OwnerScope scope(owner);
        fn();
    };
}

bool MainQueue::runOwned(std::uint64_t owner, const std::function<void()>& fn) {
    try {
        OwnerScope scope(owner);
        fn();
        return true;
    } catch (...) {
        taskFailed(owner, std::current_exception());
        return false;
    }
}

namespace {

// Runs fn on the main queue under `owner` and waits for it.
void syncAs(std::uint64_t owner, const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(loop().context_, [&] {
        // The caller waits for this task: it must finish even when fn throws.
        MainQueue::runOwned(owner, fn);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace

void MainQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    syncAs(currentOwnerId, fn);
}

void MainQueue::sync(const Owner& owner, const std::function<void()>& fn) {
    // In place too: a failure goes to this owner, not to the task that called in.
    if (isCurrent()) {
        runOwned(owner.id(), fn);
        return;
    }
    syncAs(owner.id(), fn);
}

std::uint64_t MainQueue::addFailureListener(FailureListener listener) {
    return addListener(std::move(listener), /*isOwner=*/false);
}

void MainQueue::removeFailureListener(std::uint64_t id) {
    removeListener(id);
}

}  // namespace halvane
