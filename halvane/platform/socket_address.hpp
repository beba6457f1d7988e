#pragma once
// A socket address (IPv4 or IPv6) held by value: the stand-in for the phone platform's
// address bytes that engines copy and hand to their delegates.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane {

class SocketAddress {
  public:
    SocketAddress() = default;
    // Copies `length` bytes of `address` (at most sizeof(sockaddr_storage)).
    SocketAddress(const sockaddr* address, socklen_t length);
    static SocketAddress ipv4(const in_addr& address, std::uint16_t port = 0);
    static SocketAddress ipv6(const in6_addr& address, std::uint16_t port = 0,
                              std::uint32_t scopeId = 0);
    // A numeric address text ("10.0.0.1", "fd00::1"); nothing for names or garbage.
    static std::optional<SocketAddress> fromNumericHost(std::string_view text);

    // AF_INET, AF_INET6, or AF_UNSPEC when empty.
    int family() const;
    socklen_t length() const { return length_; }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
    std::span<const std::uint8_t> bytes() const;
    bool empty() const { return length_ == 0; }

    // Numeric host text ("10.0.0.1", "fd00::1"); empty when there is no address.
    std::string host() const;
    const in_addr* ipv4Address() const;   // null unless IPv4
    const in6_addr* ipv6Address() const;  // null unless IPv6

    bool operator==(const SocketAddress& other) const;

  private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

}  // namespace halvane
