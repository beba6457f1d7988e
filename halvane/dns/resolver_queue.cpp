#include "halvane/dns/detail/resolver_queue.hpp"

#include <boost/asio/post.hpp>
#include <future>

#include "halvane/platform/detail/dispatch.hpp"

namespace halvane {

ResolverQueue& ResolverQueue::shared() {
    static ResolverQueue queue;
    return queue;
}

ResolverQueue::ResolverQueue()
    : label_("ResolverQueue"), strand_(boost::asio::make_strand(ThreadPool::shared())) {}

void ResolverQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    boost::asio::post(strand_, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void ResolverQueue::async(std::function<void()> fn) {
    boost::asio::post(strand_, std::move(fn));
}

}  // namespace halvane
