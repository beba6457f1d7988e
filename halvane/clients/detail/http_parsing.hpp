#pragma once
// The HTTP client's checks of outside text, apart from any I/O so they can be fuzzed: the URL a
// request is asked for (it may come from a device on the LAN) and the response's header lines.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvane/clients/http_client.hpp"

namespace halvane::detail {

// No error when the URL parses and its scheme is http or https; otherwise invalidUrl or
// unsupportedScheme, with a one-line message.
std::optional<HttpError> checkUrl(const std::string& url);

// "Name: value" with surrounding blanks and the line end removed; nothing for a status line or a
// line without a colon.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line);

// The text with control characters replaced and cut to a sane length, for one-line messages.
std::string printable(std::string_view text);

}  // namespace halvane::detail
