#pragma once
// Who holds the server's connections: a count per source address and in all, and the keep-alive
// connections that wait idle between two requests. Those are the first to go when a new
// connection needs a place, so a client that hoards connections costs itself, not others.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace halvane::server {

class Sheddable {
  public:
    virtual ~Sheddable() = default;
    // Ends the connection soon (from any thread).
    virtual void shed() = 0;
};

class ConnectionTable {
  public:
    ConnectionTable(std::size_t total, std::size_t perAddress)
        : totalLimit_(total), perAddressLimit_(perAddress) {}

    // Takes a place for a new connection from `address`. When that address or the whole server
    // is full, an idle keep-alive connection is shed to make room (one of that address when the
    // address is what is full); false when there is none, and the new one must be refused.
    bool admit(const boost::asio::ip::address& address);
    void release(const boost::asio::ip::address& address);

    // A connection waits for its next request, or stops waiting.
    void idle(Sheddable* who, const boost::asio::ip::address& address,
              std::weak_ptr<Sheddable> handle);
    void busy(Sheddable* who);

    std::size_t open() const;

  private:
    struct Idle {
        Sheddable* who;
        boost::asio::ip::address address;
        std::weak_ptr<Sheddable> handle;
    };
    // The oldest idle connection (of `only`, when given) that still lives, taken off the list.
    std::shared_ptr<Sheddable> takeIdle(const boost::asio::ip::address* only);

    const std::size_t totalLimit_;
    const std::size_t perAddressLimit_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::map<boost::asio::ip::address, std::size_t> perAddress_;
    std::list<Idle> idle_;  // oldest first
    std::unordered_map<Sheddable*, std::list<Idle>::iterator> idleAt_;
};

}  // namespace halvane::server
