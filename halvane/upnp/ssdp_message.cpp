#include "halvane/upnp/detail/ssdp_message.hpp"

#include <cmath>

namespace halvane {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Optional white space of HTTP: spaces and horizontal tabs.
std::string_view trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

long long wholeSeconds(double duration) {
    if (!(duration > 0))
        return 0;
    // Far beyond any sensible search; keeps the conversion defined.
    constexpr double kMax = 1e15;
    return static_cast<long long>(std::trunc(duration < kMax ? duration : kMax));
}

}  // namespace

std::string ssdpSearchRequest(double duration, std::string_view searchTarget, std::int32_t port) {
    std::string text;
    text += "M-SEARCH * HTTP/1.1\r\n";
    text += "MAN: \"ssdp:discover\"\r\n";
    text += "HOST: ";
    text += kSSDPMulticastAddress;
    text += ":" + std::to_string(port) + "\r\n";
    text += "ST: ";
    text += searchTarget;
    text += "\r\n";
    text += "MX: " + std::to_string(wholeSeconds(duration)) + "\r\n";
    text += "\r\n";
    return text;
}

std::optional<std::string> ssdpHeaderValue(std::string_view response, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= response.size()) {
        // A line ends at CR, LF or CR LF; a lone CR ends it too, as it would for ".*".
        std::size_t end = response.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = response.size();
        std::string_view line = response.substr(pos, end - pos);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            equalsIgnoringCase(line.substr(0, name.size()), name)) {
            return std::string(trimmed(line.substr(name.size() + 1)));
        }
        if (end == response.size())
            break;
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace halvane
