#include "halvane/device/ndt7_locate.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using nlohmann::json;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::uint16_t defaultPort(std::string_view scheme) {
    return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isIpv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// The target goes verbatim into the request line: nothing that could end or split it.
bool isTargetChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        }
    }
    return out;
}

bool queryHasKey(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::string_view name = pair.substr(0, pair.find('='));
        if (name == key)
            return true;
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::optional<std::string> stringMember(const json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string Ndt7Url::hostHeader() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort(scheme))
        out += ":" + std::to_string(port);
    return out;
}

std::optional<Ndt7Url> parseNdt7Url(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    Ndt7Url url;
    url.scheme = lower(text.substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss")
        return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    auto fragment = rest.find('#');
    if (fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    std::string_view hostPart;
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        hostPart = authority.substr(1, close - 1);
        if (hostPart.empty() || !std::all_of(hostPart.begin(), hostPart.end(), isIpv6Char) ||
            hostPart.find(':') == std::string_view::npos)
            return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portPart = after.substr(1);
            if (portPart.empty())
                return std::nullopt;
        }
    } else {
        auto colon = authority.find(':');
        hostPart = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portPart = authority.substr(colon + 1);
            if (portPart.empty())
                return std::nullopt;
        }
        if (hostPart.empty() || !std::all_of(hostPart.begin(), hostPart.end(), isHostChar))
            return std::nullopt;
    }
    url.host = std::string(hostPart);

    url.port = defaultPort(url.scheme);
    if (!portPart.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
        if (ec != std::errc{} || end != portPart.data() + portPart.size() || value == 0 ||
            value > 65535)
            return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }

    if (!std::all_of(target.begin(), target.end(), isTargetChar))
        return std::nullopt;
    url.target = target.empty()
                     ? "/"
                     : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
    return url;
}

std::string addNdt7QueryParameters(std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out(url);
    std::string fragment;
    if (auto hash = out.find('#'); hash != std::string::npos) {
        fragment = out.substr(hash);
        out.erase(hash);
    }
    auto q = out.find('?');
    std::string existing = q == std::string::npos ? std::string{} : out.substr(q + 1);
    for (const auto& [key, value] : params) {
        if (queryHasKey(existing, percentEncode(key)))
            continue;
        std::string pair = percentEncode(key) + "=" + percentEncode(value);
        if (q == std::string::npos) {
            out += "?";
            q = out.size() - 1;
        } else if (out.back() != '?' && out.back() != '&') {
            out += "&";
        }
        out += pair;
        existing += "&" + pair;
    }
    return out + fragment;
}

std::string ndt7LocateRequestUrl(std::string_view base, std::string_view clientName,
                                 std::string_view clientVersion) {
    std::string url(base);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/v2/nearest/ndt/ndt7";
    return addNdt7QueryParameters(url, {{"client_name", std::string(clientName)},
                                        {"client_version", std::string(clientVersion)}});
}

Expected<std::vector<Ndt7Target>, std::string> parseNdt7LocateResponse(std::string_view body,
                                                                       Ndt7Scheme scheme) {
    json root = json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return unexpected(std::string("Locate answer is not a JSON object"));
    auto results = root.find("results");
    if (results == root.end() || !results->is_array())
        return unexpected(std::string("Locate answer has no results"));

    const std::string prefix = scheme == Ndt7Scheme::wss ? "wss" : "ws";
    const std::string downloadKey = prefix + ":///ndt/v7/download";
    const std::string uploadKey = prefix + ":///ndt/v7/upload";
    std::vector<Ndt7Target> targets;
    for (const auto& result : *results) {
        if (!result.is_object())
            continue;
        auto urls = result.find("urls");
        if (urls == result.end() || !urls->is_object())
            continue;
        auto download = stringMember(*urls, downloadKey);
        auto upload = stringMember(*urls, uploadKey);
        if (!download || !upload)
            continue;
        auto d = parseNdt7Url(*download);
        auto u = parseNdt7Url(*upload);
        if (!d || !u || d->scheme != prefix || u->scheme != prefix)
            continue;
        targets.push_back({stringMember(result, "machine").value_or(""), *download, *upload});
    }
    if (targets.empty())
        return unexpected("Locate answer lists no " + prefix + " ndt7 server");
    return targets;
}

}  // namespace halvane
