#pragma once
// The library's main queue: one io_context run by a thread the library owns. Every delegate call,
// the scan's record and every service's state live on it, so applications never lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

namespace halvane {

class MainQueue {
  public:
    // The process-wide loop; its thread starts on first use and is joined at exit.
    static boost::asio::io_context& context();
    static boost::asio::any_io_executor executor();
    using FailureListener = std::function<void(const std::string& what)>;

    // Whose tasks these are (a manager): a failure in a task posted or synced under an owner,
    // or in any task such a task posts or schedules on a timer in turn, goes to that owner's
    // listener only. After the owner is destroyed its tasks' failures are only logged.
    class Owner {
      public:
        explicit Owner(FailureListener onFailure);
        ~Owner();
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        std::uint64_t id() const { return id_; }

      private:
        std::uint64_t id_;
    };

    // Runs fn later on the main queue, under the owner of the task that posts it (none off the
    // main queue).
    static void post(std::function<void()> fn);
    static void post(const Owner& owner, std::function<void()> fn);
    // Runs fn on the main queue and waits for it (runs it in place when already there).
    static void sync(const std::function<void()>& fn);
    static void sync(const Owner& owner, const std::function<void()>& fn);
    static bool isCurrent();
    // The owner of the task running now on the main queue; 0: none.
    static std::uint64_t currentOwner();

    // fn, to run on another thread (the pool), posting to the main queue under the current
    // owner: a step's work handed off and back stays its manager's.
    static std::function<void()> carryOwner(std::function<void()> fn);

    // A task (posted, sync'ed, a timer or socket handler) that throws does not end the process:
    // the exception is logged and dropped and the loop goes on. An owned task's failure goes to
    // its owner; any other's to every listener and every owner, on the main queue with the
    // exception's text (what threw may have left any of them waiting). Returns an id for removal.
    static std::uint64_t addFailureListener(FailureListener listener);
    static void removeFailureListener(std::uint64_t id);
    // Runs fn as a task of `owner` (0: none), here and now on the main queue: its failure is
    // routed as above and does not leave this call. False when fn threw.
    static bool runOwned(std::uint64_t owner, const std::function<void()>& fn);
};

}  // namespace halvane
