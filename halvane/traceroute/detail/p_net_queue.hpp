#pragma once
// The diagnosis engines' serial queues, one process-wide set. Each is a strand on the shared
// pool, so a block handed to one runs after every block handed to it before. Only the trace
// queue carries work today: all traceroutes of the process run one after another on it.
#include <functional>

#include "halvane/platform/detail/dispatch.hpp"

namespace halvane {

class PNetQueue {
  public:
    // Created on first use, never destroyed before exit.
    static PNetQueue& shareInstance();

    static void pnet_ping_async(std::function<void()> block);
    static void pnet_quick_ping_async(std::function<void()> block);
    static void pnet_trace_async(std::function<void()> block);
    static void pnet_async(std::function<void()> block);

    SerialQueue pingQueue{"pnet_ping_queue"};
    SerialQueue quickPingQueue{"pnet_qping_queue"};
    SerialQueue traceQueue{"pnet_trace_queue"};
    SerialQueue asyncQueue{"Pnet_async_queue"};

  private:
    PNetQueue() = default;
};

}  // namespace halvane
