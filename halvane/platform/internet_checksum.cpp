#include "halvane/platform/detail/internet_checksum.hpp"

#include <cstring>

namespace halvane {

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
    // 64 bits so that no carry is lost however long the buffer; for any IP-sized buffer this
    // folds to what a 32-bit accumulator with a two-step fold gives.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        std::uint16_t word;
        std::memcpy(&word, bytes.data() + i, 2);
        sum += word;
    }
    if (i < bytes.size())
        sum += bytes[i];
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(~sum);
}

void storeChecksum(std::span<std::uint8_t> packet, std::size_t at, std::uint16_t checksum) {
    if (at + 2 <= packet.size())
        std::memcpy(packet.data() + at, &checksum, 2);
}

std::uint16_t loadChecksum(std::span<const std::uint8_t> packet, std::size_t at) {
    std::uint16_t checksum = 0;
    if (at + 2 <= packet.size())
        std::memcpy(&checksum, packet.data() + at, 2);
    return checksum;
}

}  // namespace halvane
