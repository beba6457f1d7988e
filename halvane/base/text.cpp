#include "halvane/base/text.hpp"

#include <cstdint>
#include <optional>

namespace halvane {
namespace {

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// One UTF-8 sequence at `at`, strictly (no overlongs, no surrogates, at most U+10FFFF).
std::optional<Decoded> decodeAt(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(at);
    if (b0 < 0x80)
        return Decoded{b0, 1};
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > s.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        std::uint8_t b = byte(at + i);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Decoded{cp, length};
}

bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decodeAt(bytes, i);
        if (!d)
            return false;
        i += d->length;
    }
    return true;
}

std::string toValidUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto d = decodeAt(bytes, i)) {
            out.append(bytes.substr(i, d->length));
            i += d->length;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

std::string trimUnicodeWhitespace(std::string_view text) {
    // Walk the code points once; keep the span between the first and last non-space.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto d = decodeAt(text, i);
        std::size_t length = d ? d->length : 1;
        if (!d || !isUnicodeWhitespace(d->codePoint)) {
            if (first == text.size())
                first = i;
            end = i + length;
        }
        i += length;
    }
    if (first == text.size())
        return {};
    return std::string(text.substr(first, end - first));
}

std::string_view trimAsciiWhitespace(std::string_view text) {
    constexpr std::string_view spaces = " \t\r\n\v\f";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

}  // namespace halvane
