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
    // Runs fn later on the main queue.
    static void post(std::function<void()> fn);
    // Runs fn on the main queue and waits for it (runs it in place when already there).
    static void sync(const std::function<void()>& fn);
    static bool isCurrent();

    // A task (posted, sync'ed, a timer or socket handler) that throws does not end the process:
    // the exception is logged and dropped, the loop goes on, and every failure listener is
    // called on the main queue with the exception's text. Returns an id for removal.
    using FailureListener = std::function<void(const std::string& what)>;
    static std::uint64_t addFailureListener(FailureListener listener);
    static void removeFailureListener(std::uint64_t id);
};

}  // namespace halvane
