#include "halvane/platform/detail/dispatch.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <thread>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {
namespace {

class Loop {
  public:
    Loop() : guard_(boost::asio::make_work_guard(context_)), thread_([this] { run(); }) {}
    ~Loop() {
        guard_.reset();
        context_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    boost::asio::io_context& context() { return context_; }

  private:
    // A handler that throws costs only itself, as on the main queue.
    void run() {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (const std::exception& e) {
                log::systemLog(std::string("A task on the I/O loop failed: ") + e.what());
            } catch (...) {
                log::systemLog("A task on the I/O loop failed");
            }
        }
    }

    boost::asio::io_context context_{1};  // one thread runs it; others may post to it
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace

boost::asio::io_context& IoLoop::context() {
    // A function-local static: stopped, and its thread joined, at exit.
    static Loop loop;
    return loop.context();
}

boost::asio::thread_pool& ThreadPool::shared() {
    // Enough threads for the blocking look-ups and sweeps that may run together.
    static boost::asio::thread_pool pool(8);
    return pool;
}

void ThreadPool::post(std::function<void()> fn) {
    boost::asio::post(shared(), MainQueue::carryOwner(std::move(fn)));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(boost::asio::make_strand(ThreadPool::shared())) {}

void SerialQueue::async(std::function<void()> fn) {
    boost::asio::post(strand_, MainQueue::carryOwner(std::move(fn)));
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::size_t maxConcurrent,
                                                       boost::asio::any_io_executor executor) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(maxConcurrent, std::move(executor)));
}

OperationQueue::OperationQueue(std::size_t maxConcurrent, boost::asio::any_io_executor executor)
    : max_(maxConcurrent == 0 ? 1 : maxConcurrent), executor_(std::move(executor)) {}

void OperationQueue::add(Operation op) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(op));
    }
    startNext();
}

void OperationQueue::cancelAllOperations() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + running_;
}

void OperationQueue::startNext() {
    for (;;) {
        Operation op;
        {
            std::lock_guard lock(mutex_);
            if (running_ >= max_ || waiting_.empty())
                return;
            op = std::move(waiting_.front());
            waiting_.pop_front();
            ++running_;
        }
        auto self = shared_from_this();
        boost::asio::post(executor_, [self, op = std::move(op)] {
            auto finished = std::make_shared<std::once_flag>();
            op([self, finished] {
                std::call_once(*finished, [&] {
                    {
                        std::lock_guard lock(self->mutex_);
                        --self->running_;
                    }
                    self->startNext();
                });
            });
        });
    }
}

}  // namespace halvane
