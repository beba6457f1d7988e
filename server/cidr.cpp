#include "server/cidr.hpp"

#include <charconv>

namespace halvane::server {
namespace {

namespace ip = boost::asio::ip;

// IPv4-mapped IPv6 peers (a dual-stack socket) compare as the IPv4 address they carry.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

std::optional<ip::address> parseAddress(std::string_view text) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return plain(a);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Expected<Cidr, std::string> Cidr::parse(std::string_view text) {
    auto slash = text.find('/');
    auto address = parseAddress(text.substr(0, slash));
    if (!address)
        return unexpected("not an address range: \"" + std::string(text) + "\"");
    unsigned max = address->is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
            prefix > max) {
            return unexpected("not an address range: \"" + std::string(text) + "\"");
        }
    }
    return Cidr{*address, prefix};
}

bool Cidr::contains(const ip::address& candidate) const {
    ip::address a = plain(candidate);
    if (a.is_v4() != network.is_v4())
        return false;
    auto compare = [this](const auto& x, const auto& y) {
        unsigned bits = prefix;
        for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
            unsigned take = bits >= 8 ? 8 : bits;
            auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
            if ((x[i] & mask) != (y[i] & mask))
                return false;
            bits -= take;
        }
        return true;
    };
    if (a.is_v4())
        return compare(a.to_v4().to_bytes(), network.to_v4().to_bytes());
    return compare(a.to_v6().to_bytes(), network.to_v6().to_bytes());
}

ip::address clientAddress(const ip::address& peer, std::string_view forwardedFor,
                          const std::vector<Cidr>& trusted) {
    auto isTrusted = [&](const ip::address& a) {
        for (const auto& range : trusted) {
            if (range.contains(a))
                return true;
        }
        return false;
    };
    ip::address client = plain(peer);
    while (isTrusted(client) && !forwardedFor.empty()) {
        auto comma = forwardedFor.rfind(',');
        std::string_view last =
            trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        auto named = parseAddress(last);
        if (!named)
            break;
        client = *named;
    }
    return client;
}

}  // namespace halvane::server
