#pragma once
// Asynchronous name-to-address resolution that reports on a given executor: the stand-in for
// the phone platform's host objects scheduled on a run loop. getaddrinfo() blocks, so names are
// looked up on the shared pool; numeric addresses resolve to themselves without a look-up.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20
#include <vector>

#include "halvane/base/expected.hpp"
#include "halvane/platform/socket_address.hpp"

namespace halvane {

class HostResolution {
  public:
    // The addresses in the resolver's order (IPv4 and IPv6, one per address), or the
    // getaddrinfo() status (EAI_...) of a failed look-up.
    using Result = Expected<std::vector<SocketAddress>, int>;
    using Completion = std::function<void(Result)>;

    // Starts resolving `host`; `completion` runs once on `executor`, unless cancel() comes first.
    static std::shared_ptr<HostResolution> start(std::string host,
                                                 boost::asio::any_io_executor executor,
                                                 Completion completion);
    // After cancel() returns on the executor's own thread, the completion never runs.
    void cancel() { cancelled_ = true; }

    // The same look-up, blocking the calling thread.
    static Result resolveNow(const std::string& host);

  private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace halvane
