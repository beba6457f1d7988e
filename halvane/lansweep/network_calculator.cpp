#include "halvane/lansweep/network_calculator.hpp"

#include <bit>
#include <charconv>
#include <climits>

namespace halvane {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The integer at the start of `part`, as a dotted-address part is read: leading white space and a
// sign are allowed, anything after the digits is ignored, no digits read as 0, and values beyond
// the int range stop at its ends (so "99999999999" stays out of range instead of wrapping).
long long leadingInteger(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && isSpace(part[i]))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        value = value * 10 + (part[i] - '0');
        if (value > INT_MAX) {
            value = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    return negative ? -value : value;
}

// The four parts of a valid address, none otherwise.
std::optional<std::array<int, 4>> readParts(std::string_view text) {
    std::array<int, 4> octets{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4)
            return std::nullopt;
        long long value = leadingInteger(part);
        if (value < 0 || value > 255)
            return std::nullopt;
        octets[count++] = static_cast<int>(value);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != 4)
        return std::nullopt;
    return octets;
}

std::uint32_t toNumber(const BitArray& bits) {
    std::uint32_t n = 0;
    for (auto bit : bits)
        n = (n << 1) | (bit & 1u);
    return n;
}

BitArray fromNumber(std::uint32_t n) {
    BitArray bits{};
    for (int i = 31; i >= 0; --i) {
        bits[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 1u);
        n >>= 1;
    }
    return bits;
}

}  // namespace

bool NetworkCalculator::isValidIPAddress(std::string_view text) {
    return readParts(text).has_value();
}

std::string NetworkCalculator::print01(int value) {
    std::string out(8, '0');
    for (int i = 0; i < 8; ++i) {
        if ((value >> (7 - i)) & 1)
            out[static_cast<std::size_t>(i)] = '1';
    }
    return out;
}

std::optional<BitArray> NetworkCalculator::ipToBinary(std::string_view text) {
    auto octets = readParts(text);
    if (!octets)
        return std::nullopt;
    BitArray bits{};
    for (std::size_t k = 0; k < 4; ++k) {
        std::string eight = print01((*octets)[k]);
        for (std::size_t i = 0; i < 8; ++i)
            bits[8 * k + i] = eight[i] == '1' ? 1 : 0;
    }
    return bits;
}

std::string NetworkCalculator::binaryToIP(const BitArray& bits) {
    char buffer[16];
    char* out = buffer;
    char* const end = buffer + sizeof buffer;
    for (std::size_t k = 0; k < 4; ++k) {
        int octet = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            if (bits[8 * k + i] == 1)
                octet += 128 >> i;
        }
        if (k > 0)
            *out++ = '.';
        out = std::to_chars(out, end, octet).ptr;
    }
    return std::string(buffer, out);
}

bool NetworkCalculator::isEqualBinary(const BitArray& a, const BitArray& b) {
    return a == b;
}

BitArray NetworkCalculator::subnetToWildCard(const BitArray& mask) {
    BitArray wildcard{};
    for (std::size_t i = 0; i < 32; ++i)
        wildcard[i] = mask[i] == 1 ? 0 : 1;
    return wildcard;
}

BitArray NetworkCalculator::firstIPToPingForIPAddressSubnetMask(const BitArray& ip,
                                                                const BitArray& mask) {
    BitArray first{};
    for (std::size_t i = 0; i < 31; ++i)
        first[i] = (ip[i] == 1 && mask[i] == 1) ? 1 : 0;
    first[31] = 1;
    return first;
}

BitArray NetworkCalculator::lastIPToPingForIPAddressSubnetMask(const BitArray& ip,
                                                               const BitArray& mask) {
    BitArray wildcard = subnetToWildCard(mask);
    BitArray last{};
    for (std::size_t i = 0; i < 31; ++i)
        last[i] = (ip[i] == 1 || wildcard[i] == 1) ? 1 : 0;
    last[31] = 0;
    return last;
}

BitArray NetworkCalculator::increaseBitArray(const BitArray& bits) {
    BitArray next = bits;
    for (std::size_t i = 31; i >= 1; --i) {
        if (next[i] == 0) {
            next[i] = 1;
            break;
        }
        next[i] = 0;
    }
    return next;
}

std::string NetworkCalculator::increaseBit(const BitArray& bits) {
    return binaryToIP(increaseBitArray(bits));
}

std::optional<std::vector<std::string>> NetworkCalculator::getAllHostsForIPAndSubnet(
    std::string_view ip, std::string_view mask) {
    auto ipBits = ipToBinary(ip);
    auto maskBits = ipToBinary(mask);
    if (!ipBits || !maskBits)
        return std::nullopt;

    const std::uint32_t maskNumber = toNumber(*maskBits);
    const bool contiguous = ((~maskNumber) & (~maskNumber + 1)) == 0;
    const int prefix = std::popcount(maskNumber);
    if (contiguous && prefix == 32)
        return std::vector<std::string>{binaryToIP(*ipBits)};
    if (contiguous && prefix == 31) {
        std::uint32_t network = toNumber(*ipBits) & maskNumber;
        return std::vector<std::string>{binaryToIP(fromNumber(network)),
                                        binaryToIP(fromNumber(network | 1u))};
    }

    const BitArray first = firstIPToPingForIPAddressSubnetMask(*ipBits, *maskBits);
    const BitArray last = lastIPToPingForIPAddressSubnetMask(*ipBits, *maskBits);
    const std::uint32_t firstNumber = toNumber(first);
    const std::uint32_t lastNumber = toNumber(last);
    std::vector<std::string> hosts;
    // The walk below reaches `last` only from below and without crossing the top bit, which the
    // increment never changes; anything else would never end.
    const bool reachable = firstNumber <= lastNumber && (firstNumber >> 31) == (lastNumber >> 31);
    if (!reachable || std::size_t{lastNumber - firstNumber} + 1 > maxHostCount)
        return hosts;

    hosts.reserve(std::size_t{lastNumber - firstNumber} + 1);
    BitArray current = first;
    while (!isEqualBinary(current, last)) {
        hosts.push_back(binaryToIP(current));
        current = increaseBitArray(current);
    }
    hosts.push_back(binaryToIP(last));
    return hosts;
}

}  // namespace halvane
