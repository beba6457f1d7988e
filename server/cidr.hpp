#pragma once
// Which caller address the /ip answer may believe. Behind a reverse proxy the TCP peer is the
// proxy; only a peer inside a trusted range may name the client in X-Forwarded-For.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane::server {

struct Cidr {
    boost::asio::ip::address network;
    unsigned prefix = 0;

    static Expected<Cidr, std::string> parse(std::string_view text);
    bool contains(const boost::asio::ip::address& address) const;
};

// The client's address: the peer itself unless it is a trusted proxy; then X-Forwarded-For is
// read from its right end (each proxy appends the address it saw), skipping trusted proxies.
// The first untrusted address is the client; a malformed entry stops the walk there, and the
// last address known good (a trusted proxy) is answered rather than anything unparsable.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer,
                                       std::string_view forwardedFor,
                                       const std::vector<Cidr>& trusted);

}  // namespace halvane::server
