#pragma once
// Address and subnet arguments of the command line.
#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"

namespace halvane::cli {

// Strict dotted quad: four decimal parts of 0 to 255, nothing else ("1.2.3.x" is refused).
std::optional<std::uint32_t> parseIPv4(std::string_view text);

std::string formatIPv4(std::uint32_t value);

struct Subnet {
    std::uint32_t address = 0;  // as given, not cut to the network
    std::uint32_t mask = 0;
    int prefix = 0;

    std::uint32_t network() const { return address & mask; }
    // "192.168.1.0/24"
    std::string text() const { return fmt::format("{}/{}", formatIPv4(network()), prefix); }
};

std::uint32_t maskOfPrefix(int prefix);

// ADDR/N
Expected<Subnet, std::string> parseSubnet(std::string_view text);

// ADDR MASK; the mask must be contiguous (255.0.255.0 names no subnet).
Expected<Subnet, std::string> parseSubnet(std::string_view addressText, std::string_view maskText);

}  // namespace halvane::cli
