#pragma once
// The library's main queue: one io_context run by a thread the library owns. Every delegate call,
// the report under construction and every service's state live on it, so applications never lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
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
};

}  // namespace halvane
