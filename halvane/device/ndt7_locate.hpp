#pragma once
// Server discovery for ndt7 through the Locate API v2 (GET <base>/v2/nearest/ndt/ndt7): pure
// helpers for the request URL, the answer and the URLs in it. The answer lists servers in the
// order to try them; each result's "urls" map holds ready-made test URLs that already carry their
// access token, keyed by a template such as "wss:///ndt/v7/download".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane {

// Which of a result's URLs to use: TLS (the default), or plain WebSocket for local servers.
enum class Ndt7Scheme { wss, ws };

// An absolute http, https, ws or wss URL taken apart for a client connection.
struct Ndt7Url {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6 literals
    std::uint16_t port = 0;
    std::string target;  // path and query, never empty ("/" at least)

    bool secure() const { return scheme == "https" || scheme == "wss"; }
    // The Host header: the host, bracketed when IPv6, with the port unless it is the default.
    std::string hostHeader() const;
    bool operator==(const Ndt7Url&) const = default;
};

// None for anything but an absolute URL of the four schemes with a plain host (no user info), a
// port in 1..65535 and a target free of spaces and control characters.
std::optional<Ndt7Url> parseNdt7Url(std::string_view text);

// Appends each key=value (percent-encoded) whose key the URL's query does not carry yet.
std::string addNdt7QueryParameters(std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& params);

// <base>/v2/nearest/ndt/ndt7 with the client's name and version in the query.
std::string ndt7LocateRequestUrl(std::string_view base, std::string_view clientName,
                                 std::string_view clientVersion);

struct Ndt7Target {
    std::string machine;  // may be empty
    std::string downloadUrl;
    std::string uploadUrl;
    bool operator==(const Ndt7Target&) const = default;
};

// The usable results of a Locate answer, in order. A result counts when both URLs of the wanted
// scheme are present and parse; an answer with none is an error whose text says why.
Expected<std::vector<Ndt7Target>, std::string> parseNdt7LocateResponse(std::string_view body,
                                                                       Ndt7Scheme scheme);

}  // namespace halvane
