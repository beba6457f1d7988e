#pragma once
// Subnet arithmetic for the LAN sweep: the addresses to probe for an address and its mask, in
// ascending order. Addresses are handled as 32 single bits, the first octet's top bit first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

using BitArray = std::array<std::uint8_t, 32>;

class NetworkCalculator {
  public:
    // The widest range the enumeration hands out: a /16 without its network and broadcast
    // addresses. Wider subnets (a /0 among them) give an empty list: a /8 would be 16.7 million
    // texts, about half a gigabyte, for a sweep that could never finish.
    static constexpr std::size_t maxHostCount = (std::size_t{1} << 16) - 2;

    // Every host address from the network address plus one to the broadcast address minus one;
    // none when either text is invalid. A /31 gives its two addresses (RFC 3021 point-to-point
    // links have no network or broadcast address), a /32 the address itself, and a range that is
    // too wide or cannot be walked an empty list.
    static std::optional<std::vector<std::string>> getAllHostsForIPAndSubnet(std::string_view ip,
                                                                             std::string_view mask);
    // (address AND mask) with the last bit set.
    static BitArray firstIPToPingForIPAddressSubnetMask(const BitArray& ip, const BitArray& mask);
    // (address OR wildcard) with the last bit cleared.
    static BitArray lastIPToPingForIPAddressSubnetMask(const BitArray& ip, const BitArray& mask);
    // One higher; the first bit never changes, so a carry out of the second bit is lost.
    static BitArray increaseBitArray(const BitArray& bits);
    static std::string increaseBit(const BitArray& bits);
    // Four parts separated by "."; each read as the integer at its start (0 when there is none)
    // and between 0 and 255. Nothing else is checked: "1.2.3.x" is 1.2.3.0.
    static bool isValidIPAddress(std::string_view text);
    // None for a text that isValidIPAddress refuses.
    static std::optional<BitArray> ipToBinary(std::string_view text);
    static std::string binaryToIP(const BitArray& bits);
    // Eight "0"/"1" characters, most significant first (the low eight bits of `value`).
    static std::string print01(int value);
    static bool isEqualBinary(const BitArray& a, const BitArray& b);
    static BitArray subnetToWildCard(const BitArray& mask);
};

}  // namespace halvane
