#pragma once
// One SSDP search (UPnP Device Architecture 1.1, section 1.3.2): an M-SEARCH multicast to
// 239.255.255.250, every unicast answer handed to the delegate as an SSDPService, and one end
// notification after the duration, a stop(), or a socket error.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

#include "halvane/upnp/ssdp_service.hpp"

namespace halvane {

class SSDPDiscovery;

// Where the calls arrive: discoveryDidStart on the caller of discoverService;
// discoveryDidFindService on a thread of the shared pool, one datagram at a time (the next one is
// read after the call returns); the end on the thread that ends the search (the read loop, the
// timed stop, or the caller of stop()). stop() from another thread waits for a running call, so
// a delegate must not wait for other threads inside these calls; posting work is fine.
class SSDPDiscoveryDelegate {
  public:
    virtual ~SSDPDiscoveryDelegate() = default;
    virtual void discoveryDidStart(SSDPDiscovery& /*discovery*/) {}
    virtual void discoveryDidFindService(SSDPDiscovery& /*discovery*/,
                                         const SSDPService& /*service*/) {}
    virtual void discoveryDidFailWithError(SSDPDiscovery& /*discovery*/,
                                           const std::error_code& /*error*/) {}
    virtual void discoveryDidFinish(SSDPDiscovery& /*discovery*/) {}
};

class SSDPDiscovery {
  public:
    SSDPDiscovery();
    // Closes a socket that is still open; the delegate hears nothing more.
    ~SSDPDiscovery();
    SSDPDiscovery(const SSDPDiscovery&) = delete;
    SSDPDiscovery& operator=(const SSDPDiscovery&) = delete;

    // Held without ownership; may be changed from any thread.
    void setDelegate(SSDPDiscoveryDelegate* delegate);

    // Sends the search to this address instead of the multicast group (a unicast M-SEARCH);
    // the request text still names the group. Tests point it at a loopback responder.
    void setDestination(std::optional<boost::asio::ip::udp::endpoint> destination);
    // The interface the search's socket is bound to (the Wi-Fi one); empty: none, the kernel's
    // choice by route.
    void setInterface(std::string name);

    // Starts one search and returns at once. A search still running is closed first, unreported.
    // With an interface set, the socket is bound to it.
    void discoverService(double duration, std::string_view searchTarget, std::int32_t port);
    // Ends the search without an error; the end is reported before this returns (once).
    void stop();
    // Ends the search: closes the socket and reports the end, once per search.
    void endDiscovery(std::optional<std::error_code> error);

    // True while a search holds its socket.
    bool isSearching() const;

  private:
    struct Search;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace halvane
