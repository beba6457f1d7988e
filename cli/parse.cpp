#include "cli/parse.hpp"

namespace halvane::cli {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || digits > 3)
            return std::nullopt;
        unsigned octet = 0;
        std::from_chars(text.data(), text.data() + digits, octet);
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
        text.remove_prefix(digits);
    }
    if (!text.empty())
        return std::nullopt;
    return value;
}

std::string formatIPv4(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                       value & 0xFF);
}

std::uint32_t maskOfPrefix(int prefix) {
    return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

Expected<Subnet, std::string> parseSubnet(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return unexpected(
            fmt::format("\"{}\": expected ADDR/N (192.168.1.0/24) or ADDR MASK", text));
    }
    auto address = parseIPv4(text.substr(0, slash));
    if (!address)
        return unexpected(fmt::format("\"{}\" is not an IPv4 address", text.substr(0, slash)));
    std::string_view bits = text.substr(slash + 1);
    int prefix = -1;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
        prefix > 32) {
        return unexpected(fmt::format("\"/{}\": the prefix length must be 0 to 32", bits));
    }
    return Subnet{*address, maskOfPrefix(prefix), prefix};
}

Expected<Subnet, std::string> parseSubnet(std::string_view addressText, std::string_view maskText) {
    if (addressText.find('/') != std::string_view::npos)
        return unexpected(std::string("give ADDR/N or ADDR MASK, not both"));
    auto address = parseIPv4(addressText);
    if (!address)
        return unexpected(fmt::format("\"{}\" is not an IPv4 address", addressText));
    auto mask = parseIPv4(maskText);
    if (!mask)
        return unexpected(fmt::format("\"{}\" is not a dotted subnet mask", maskText));
    const std::uint32_t hostBits = ~*mask;
    if ((hostBits & (hostBits + 1)) != 0)
        return unexpected(fmt::format("{}: the mask is not contiguous", maskText));
    int prefix = 0;
    for (std::uint32_t m = *mask; m != 0; m <<= 1)
        ++prefix;
    return Subnet{*address, *mask, prefix};
}

}  // namespace halvane::cli
