#include "analysis/addresses.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace halvane::analysis {

namespace {

bool inBlock(std::uint32_t address, std::uint32_t block, int prefixLength) {
    std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    return (address & mask) == block;
}

}  // namespace

AddressKind addressKind(std::string_view text) {
    if (text.size() > 15)
        return AddressKind::notIPv4;
    in_addr parsed{};
    // inet_pton takes only the four-part dotted-decimal form (no octal, no short forms).
    if (inet_pton(AF_INET, std::string(text).c_str(), &parsed) != 1)
        return AddressKind::notIPv4;
    std::uint32_t a = ntohl(parsed.s_addr);
    if (inBlock(a, 0x0A000000, 8) || inBlock(a, 0xAC100000, 12) || inBlock(a, 0xC0A80000, 16))
        return AddressKind::privateUse;
    if (inBlock(a, 0x64400000, 10))
        return AddressKind::shared;
    if (inBlock(a, 0xC0000000, 29))
        return AddressKind::dsLite;
    if (inBlock(a, 0x00000000, 8) || inBlock(a, 0x7F000000, 8) || inBlock(a, 0xA9FE0000, 16) ||
        inBlock(a, 0xE0000000, 3)) {  // 224/4 multicast and 240/4 reserved, broadcast
        return AddressKind::special;
    }
    return AddressKind::publicUse;
}

}  // namespace halvane::analysis
