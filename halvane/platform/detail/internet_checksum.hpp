#pragma once
// The Internet checksum (RFC 1071) as ICMP and the IPv4 header carry it.
#include <cstdint>
#include <span>

namespace halvane {

// Sums the bytes as 16-bit words in the host's byte order (a trailing odd byte unshifted),
// folds the carries and complements. The result is meant to be stored into the packet in host
// order, without a byte swap: on little-endian hosts those two bytes are the RFC 1071 checksum
// in network order. An empty buffer gives 0xFFFF; checking a packet whose checksum field holds
// this value gives 0.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes);

// Stores `checksum` at `at` the way internetChecksum expects it (host order, as in memory).
void storeChecksum(std::span<std::uint8_t> packet, std::size_t at, std::uint16_t checksum);
// The checksum field at `at` as internetChecksum would have produced it (host order).
std::uint16_t loadChecksum(std::span<const std::uint8_t> packet, std::size_t at);

}  // namespace halvane
