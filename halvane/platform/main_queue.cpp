#include "halvane/platform/main_queue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace halvane {
namespace {

class Loop {
  public:
    Loop() : guard_(boost::asio::make_work_guard(context_)) {
        thread_ = std::thread([this] {
            threadId_ = std::this_thread::get_id();
            started_.set_value();
            context_.run();
        });
        started_.get_future().wait();
    }
    ~Loop() {
        guard_.reset();
        context_.stop();
        if (thread_.joinable())
            thread_.join();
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
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace halvane
