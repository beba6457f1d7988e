#include "halvane/upnp/lan_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace halvane {
namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// inet_pton takes only four decimal parts without leading zeros; curl would also read "127.1",
// "0x7f.0.0.1" or "2130706433". Round-tripping gives the one spelling both agree on.
std::optional<std::string> canonicalIpv4(std::string_view host) {
    if (host.empty() || host.size() > 15)
        return std::nullopt;
    std::string text(host);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> out{};
    if (inet_ntop(AF_INET, &address, out.data(), out.size()) == nullptr)
        return std::nullopt;
    if (text != out.data())
        return std::nullopt;
    return text;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Visible ASCII only: no spaces, controls or bytes a client might re-encode its own way, and
// no backslash, which some parsers read as a slash.
bool plainTarget(std::string_view target) {
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; });
}

std::string_view directoryOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    auto slash = target.rfind('/');
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(0, slash + 1);
}

}  // namespace

std::string LanUrl::text() const {
    return scheme + "://" + host + ":" + std::to_string(port) + target;
}

Expected<LanUrl, std::string> parseLanUrl(std::string_view url) {
    auto separator = url.find("://");
    if (separator == std::string_view::npos)
        return unexpected(std::string("not an absolute URL"));
    LanUrl parsed;
    parsed.scheme = lowercase(url.substr(0, separator));
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return unexpected(std::string("not an http or https URL"));
    std::string_view rest = url.substr(separator + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view target = rest.substr(authority.size());
    if (authority.find_first_of("@\\%[]") != std::string_view::npos)
        return unexpected(std::string("the host part is not a plain address"));
    std::string_view host = authority;
    parsed.port = parsed.scheme == "https" ? 443 : 80;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = portNumber(authority.substr(colon + 1));
        if (!port)
            return unexpected(std::string("the port is not a number from 1 to 65535"));
        parsed.port = *port;
    }
    auto address = canonicalIpv4(host);
    if (!address)
        return unexpected(std::string("the host is not an IPv4 address"));
    parsed.host = *address;
    target = target.substr(0, target.find('#'));
    if (!plainTarget(target))
        return unexpected(std::string("the path holds characters outside visible ASCII"));
    parsed.target =
        target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return parsed;
}

Expected<LanUrl, std::string> lanUrlOn(std::string_view url, std::string_view address) {
    auto parsed = parseLanUrl(url);
    if (!parsed)
        return parsed;
    if (parsed->host != address)
        return unexpected("the host " + parsed->host + " is not " + std::string(address) +
                          ", the device that sent it");
    return parsed;
}

std::optional<std::string> resolveLanReference(const LanUrl& base, std::string_view reference) {
    if (reference.empty())
        return std::nullopt;
    if (reference.find("://") != std::string_view::npos)
        return std::string(reference);
    if (reference.starts_with("//"))
        return base.scheme + ":" + std::string(reference);
    std::string origin = base.scheme + "://" + base.host + ":" + std::to_string(base.port);
    if (reference.front() == '/')
        return origin + std::string(reference);
    return origin + std::string(directoryOf(base.target)) + std::string(reference);
}

std::string ssdpDeviceKey(const SSDPService& answer) {
    if (answer.uniqueServiceName && !answer.uniqueServiceName->empty()) {
        const std::string& usn = *answer.uniqueServiceName;
        return "usn " + usn.substr(0, usn.find("::"));
    }
    return "location " + answer.location.value_or("");
}

DescriptionBudget::Verdict DescriptionBudget::admit(const SSDPService& answer) {
    std::string key = ssdpDeviceKey(answer);
    if (devices_.count(key) != 0)
        return Verdict::sameDevice;
    if (devices_.size() >= limit_)
        return Verdict::overLimit;
    devices_.insert(std::move(key));
    return Verdict::fetch;
}

}  // namespace halvane
