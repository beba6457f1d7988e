#pragma once
// One c-ares channel run from ResolverQueue instead of owning a loop: c-ares tells us which sockets
// it wants watched (ARES_OPT_SOCK_STATE_CB) and when its next retransmission is due
// (ares_timeout); Asio waits for both and hands the events back with ares_process_fd.
// Everything here runs on ResolverQueue.
#include <ares.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane::dns {

class AresChannel : public std::enable_shared_from_this<AresChannel> {
  public:
    // `servers`: "host:port,..." as ares_set_servers_ports_csv takes it ("[::1]:53" for IPv6);
    // empty means the system configuration (/etc/resolv.conf). With explicit servers only they
    // are asked: no hosts file, no search domains. The error is the c-ares status.
    static Expected<std::shared_ptr<AresChannel>, int> create(const std::string& servers);
    ~AresChannel();
    AresChannel(const AresChannel&) = delete;
    AresChannel& operator=(const AresChannel&) = delete;

    ares_channel get() const { return channel_; }

    // What the query callbacks need to find their owner; kept alive as long as the channel.
    void setContext(std::shared_ptr<void> context) { context_ = std::move(context); }
    void* context() const { return context_.get(); }

    // Call after issuing a query: arms the retransmission timer for c-ares' next deadline.
    void kick() { armTimeout(); }

    // Ends the channel on a later turn of the queue (c-ares must not be destroyed from inside its
    // own callbacks). Pending queries complete with ARES_EDESTRUCTION, which owners ignore.
    static void close(std::shared_ptr<AresChannel> channel);

  private:
    struct Watch;
    AresChannel();
    static void sockState(void* data, ares_socket_t fd, int readable, int writable);
    void onSockState(ares_socket_t fd, bool readable, bool writable);
    void arm(const std::shared_ptr<Watch>& watch);
    void process(ares_socket_t readFd, ares_socket_t writeFd);
    void armTimeout();
    void destroy();

    ares_channel channel_ = nullptr;
    bool closed_ = false;
    std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
    boost::asio::steady_timer timeout_;
    std::shared_ptr<void> context_;
};

}  // namespace halvane::dns
