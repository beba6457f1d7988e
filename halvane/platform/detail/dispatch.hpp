#pragma once
// Work that must leave the main queue: one shared thread pool (the global queues), serial queues
// as strands on it, an operation queue that runs at most N asynchronous operations at once, and
// one I/O loop for transfers that complete thousands of reads a second.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

namespace halvane {

class ThreadPool {
  public:
    static boost::asio::thread_pool& shared();
    static void post(std::function<void()> fn);
};

// One library thread running an io_context, started on first use, for asynchronous network I/O
// whose completions come fast (the ndt7 transfer). Each completion runs on the thread that epoll
// woke; on the shared pool every one would be handed to another of its threads. Handlers here
// must never block.
class IoLoop {
  public:
    static boost::asio::io_context& context();
};

// A serial queue: tasks run one after another, in order, on the shared pool.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    const std::string& label() const { return label_; }
    void async(std::function<void()> fn);
    boost::asio::any_io_executor executor() const { return strand_; }

  private:
    std::string label_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

// At most maxConcurrent operations run at once; an operation calls `done` when it is over
// (from any thread). Operations start in the order they were added.
class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
  public:
    using Done = std::function<void()>;
    using Operation = std::function<void(Done done)>;

    static std::shared_ptr<OperationQueue> create(std::size_t maxConcurrent,
                                                  boost::asio::any_io_executor executor);
    void add(Operation op);
    // Drops every operation that has not started yet.
    void cancelAllOperations();
    std::size_t operationCount() const;  // queued + running
    std::size_t maxConcurrentOperationCount() const { return max_; }

  private:
    OperationQueue(std::size_t maxConcurrent, boost::asio::any_io_executor executor);
    void startNext();

    std::size_t max_;
    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::deque<Operation> waiting_;
    std::size_t running_ = 0;
};

}  // namespace halvane
