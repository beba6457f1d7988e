#include "halvane/clients/detail/http_parsing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "halvane/clients/detail/curl_library.hpp"

namespace halvane::detail {
namespace {

constexpr std::size_t kMaxTextInMessage = 200;

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kMaxTextInMessage)) {
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (text.size() > kMaxTextInMessage)
        out += "...";
    return out;
}

std::optional<HttpError> checkUrl(const std::string& url) {
    // curl reads a C string: an embedded NUL would make curl see a shorter URL than the caller
    // passed.
    if (url.find('\0') != std::string::npos)
        return HttpError{HttpErrorCode::invalidUrl,
                         fmt::format("invalid URL \"{}\": contains a NUL byte", printable(url))};
    auto loaded = curlLibrary();
    if (!loaded)
        return HttpError{HttpErrorCode::transport, loaded.error()};
    const CurlLibrary* curl = loaded.value();
    std::unique_ptr<CURLU, decltype(curl->url_cleanup)> parsed(curl->url(), curl->url_cleanup);
    if (!parsed)
        return HttpError{HttpErrorCode::transport, "out of memory"};
    // Accept any scheme here so that "gopher://" reads as an unsupported scheme, not a bad URL.
    CURLUcode rc =
        curl->url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return HttpError{
            HttpErrorCode::invalidUrl,
            fmt::format("invalid URL \"{}\": {}", printable(url), curl->url_strerror(rc))};
    }
    char* scheme = nullptr;
    if (curl->url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr)
        return HttpError{HttpErrorCode::invalidUrl,
                         fmt::format("invalid URL \"{}\": no scheme", printable(url))};
    std::string schemeText = lowercase(scheme);
    curl->free(scheme);
    if (schemeText != "http" && schemeText != "https") {
        return HttpError{HttpErrorCode::unsupportedScheme,
                         fmt::format("unsupported scheme \"{}\" in {} (only http and https)",
                                     printable(schemeText), printable(url))};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/"))
        return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty())
        return std::nullopt;
    return std::pair{std::string(name), std::string(trim(line.substr(colon + 1)))};
}

}  // namespace halvane::detail
