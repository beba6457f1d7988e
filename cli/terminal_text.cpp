#include "cli/terminal_text.hpp"

namespace halvane::cli {

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escapeBytes = [&out](std::string_view bytes) {
        for (unsigned char byte : bytes)
            out += fmt::format("\\x{:02X}", byte);
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F)
                escapeBytes(text.substr(at, 1));
            else
                out += static_cast<char>(lead);
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        }
        bool valid = length != 0 && at + length <= text.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF are not UTF-8 either.
        if (valid) {
            valid = !(length == 3 && point < 0x800) && !(length == 4 && point < 0x10000) &&
                    !(point >= 0xD800 && point <= 0xDFFF) && point <= 0x10FFFF;
        }
        if (!valid) {
            escapeBytes(text.substr(at, 1));
            ++at;
            continue;
        }
        const bool c1 = point >= 0x80 && point <= 0x9F;
        const bool bidi = (point >= 0x202A && point <= 0x202E) ||
                          (point >= 0x2066 && point <= 0x2069) || point == 0x200E ||
                          point == 0x200F || point == 0x061C || point == 0x2028 || point == 0x2029;
        if (c1)
            escapeBytes(text.substr(at, length));
        else if (bidi)
            out += fmt::format("\\u{{{:04X}}}", point);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string terminalLines(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find('\n', at);
        out += terminalText(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        at = end + 1;
    }
}

}  // namespace halvane::cli
