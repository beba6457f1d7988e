#include "halvane/platform/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace halvane {

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
    length_ = std::min<socklen_t>(length, sizeof(storage_));
    if (address != nullptr && length_ > 0)
        std::memcpy(&storage_, address, length_);
    else
        length_ = 0;
}

SocketAddress SocketAddress::ipv4(const in_addr& address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = address;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
}

SocketAddress SocketAddress::ipv6(const in6_addr& address, std::uint16_t port,
                                  std::uint32_t scopeId) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = address;
    sin6.sin6_scope_id = scopeId;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6));
}

std::optional<SocketAddress> SocketAddress::fromNumericHost(std::string_view text) {
    std::string host(text);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return ipv4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return ipv6(v6);
    return std::nullopt;
}

int SocketAddress::family() const {
    if (length_ < static_cast<socklen_t>(sizeof(sa_family_t)))
        return AF_UNSPEC;
    return storage_.ss_family;
}

std::span<const std::uint8_t> SocketAddress::bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(&storage_), length_};
}

const in_addr* SocketAddress::ipv4Address() const {
    if (family() != AF_INET || length_ < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return nullptr;
    return &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
}

const in6_addr* SocketAddress::ipv6Address() const {
    if (family() != AF_INET6 || length_ < static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return nullptr;
    return &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
}

std::string SocketAddress::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (const in_addr* v4 = ipv4Address())
        return inet_ntop(AF_INET, v4, text, sizeof(text)) ? text : "";
    if (const in6_addr* v6 = ipv6Address())
        return inet_ntop(AF_INET6, v6, text, sizeof(text)) ? text : "";
    return "";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

}  // namespace halvane
