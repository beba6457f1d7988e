#pragma once
// "ResolverQueue": the one serial queue on which every resolver, the identifier registry and the
// c-ares channels live. Callers elsewhere enter it synchronously; code already on it runs in place,
// so a completion handler may start or stop other resolvers without deadlock.
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

namespace halvane {

class ResolverQueue {
  public:
    using Executor = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    static ResolverQueue& shared();

    const std::string& label() const { return label_; }
    const Executor& executor() const { return strand_; }
    bool isCurrent() const { return strand_.running_in_this_thread(); }
    // Runs fn on the queue and waits for it; in place when already there.
    void sync(const std::function<void()>& fn);
    void async(std::function<void()> fn);

  private:
    ResolverQueue();
    std::string label_;
    Executor strand_;
};

}  // namespace halvane
