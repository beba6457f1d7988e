#pragma once
// Stateless ICMP helpers of the traceroute engine: its probe packets, the checks of what comes
// back, and a blocking host look-up. Class operations only; any thread.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

class PhoneNetDiagnosisHelper {
  public:
    PhoneNetDiagnosisHelper() = delete;

    // The Internet checksum of `size` bytes, as stored in bytes 2 and 3 of an ICMP header.
    static std::uint16_t in_cksumWithBufferAndSize(const void* buffer, std::size_t size);
    // A 64-byte echo request: 56 bytes of 'A' behind the header, checksummed.
    static std::vector<std::uint8_t> constructPacketWithSeqAndIdentifier(std::uint16_t seq,
                                                                         std::uint16_t identifier);
    // An 8-byte echo request without payload, checksummed.
    static std::vector<std::uint8_t> constructTracertICMPPacketWithSeqAndIdentifier(
        std::uint16_t seq, std::uint16_t identifier);

    // The ICMP header inside a received IPv4 datagram, or null. icmpInpacket wants a full
    // 64-byte echo behind the IPv4 header, tracertICMPInPacket an 8-byte ICMP header.
    static const std::uint8_t* icmpInpacketAndLen(const std::uint8_t* packet, std::int32_t len);
    static const std::uint8_t* tracertICMPInPacketAndLen(const std::uint8_t* packet,
                                                         std::int32_t len);

    // A 64-byte echo reply with a valid checksum, our identifier and a sequence number not
    // above `seq` (the highest one sent).
    static bool isValidPingResponseWithBufferLenSeqIdentifier(const std::uint8_t* buffer,
                                                              std::int32_t len, int seq,
                                                              int identifier);
    // Time exceeded (type 11) / echo reply (type 0), judged by type alone.
    static bool isTimeoutPacketLen(const std::uint8_t* packet, std::int32_t len);
    static bool isEchoReplayPacketLen(const std::uint8_t* packet, std::int32_t len);

    // The IPv4 addresses of `host` in the resolver's order, as dotted text; empty when the name
    // does not resolve or has no IPv4 address. Blocks the calling thread.
    static std::vector<std::string> resolveHost(const std::string& host);
    // Dotted decimal text of an IPv4 address (network order).
    static std::optional<std::string> formatIPv4Address(in_addr address);
};

}  // namespace halvane
