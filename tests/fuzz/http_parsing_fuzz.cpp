// URLs (they may come from devices on the LAN) and response header lines.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "halvane/clients/detail/http_parsing.hpp"

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

bool oneLine(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);

    auto error = halvane::detail::checkUrl(input);
    if (error && !oneLine(error->message))
        std::abort();
    // Whatever passes is fetched: it must name http or https itself.
    if (!error && !startsWithNoCase(input, "http:") && !startsWithNoCase(input, "https:"))
        std::abort();

    if (auto header = halvane::detail::parseHeaderLine(input)) {
        const auto& [name, value] = *header;
        if (name.empty() || name.find(':') != std::string::npos || name.front() == ' ' ||
            name.back() == ' ' ||
            (!value.empty() && (value.back() == '\n' || value.back() == '\r')))
            std::abort();
    }
    return 0;
}
