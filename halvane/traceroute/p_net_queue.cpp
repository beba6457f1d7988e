#include "halvane/traceroute/detail/p_net_queue.hpp"

namespace halvane {

PNetQueue& PNetQueue::shareInstance() {
    static PNetQueue* instance = new PNetQueue();  // outlives every block still queued at exit
    return *instance;
}

void PNetQueue::pnet_ping_async(std::function<void()> block) {
    shareInstance().pingQueue.async(std::move(block));
}

void PNetQueue::pnet_quick_ping_async(std::function<void()> block) {
    shareInstance().quickPingQueue.async(std::move(block));
}

void PNetQueue::pnet_trace_async(std::function<void()> block) {
    shareInstance().traceQueue.async(std::move(block));
}

void PNetQueue::pnet_async(std::function<void()> block) {
    shareInstance().asyncQueue.async(std::move(block));
}

}  // namespace halvane
