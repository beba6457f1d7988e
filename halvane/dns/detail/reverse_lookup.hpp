#pragma once
// The reverse name of an address text, asked of the same DNS servers as Resolver
// (Resolver::defaultNameServers()): the PTR name when there is one, otherwise the address in its
// own numeric form, as getnameinfo(3) without NI_NAMEREQD answers. A text that is not an IPv4 or
// IPv6 address prints "Unable to reverse ip: " + the text and answers with the text itself.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace halvane {

namespace detail {
struct ReverseQuery;
}

// A look-up in flight, for whoever may need to end it early.
class ReverseLookup : public std::enable_shared_from_this<ReverseLookup> {
  public:
    // Ends the look-up (its socket and deadline too) without calling its completion; safe from
    // any thread, and a no-op once it has ended. A completion already running on ResolverQueue
    // when this is called from elsewhere still runs to its end.
    void cancel();
    bool cancelled() const { return cancelled_; }

  private:
    friend std::shared_ptr<ReverseLookup> reverseLookup(const std::string&,
                                                        std::function<void(std::string)>,
                                                        std::chrono::milliseconds);
    std::atomic<bool> cancelled_{false};
    std::weak_ptr<detail::ReverseQuery> query_;  // ResolverQueue only
};

// The completion runs once, on ResolverQueue, unless the look-up is cancelled first. The
// look-up ends at the latest after `timeout`. Any number may run at once, each on its own
// channel.
std::shared_ptr<ReverseLookup> reverseLookup(
    const std::string& address, std::function<void(std::string name)> completion,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace halvane
