#pragma once
// The ICMP echo bytes we put on the wire and the rules by which replies are accepted: pure
// functions on byte buffers, shared by PhoneNetDiagnosisHelper and the two ping engines.
//
// Echo header (RFC 792, RFC 4443 section 4): type, code, checksum, identifier and sequence
// number (both big-endian), then the payload. IPv4 datagrams are read with their IPv4 header in
// front: byte 0 version (high nibble, 4) and header length in 32-bit words (low nibble), byte 9
// the protocol (1 = ICMP), bytes 12-15 the source.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvane::icmp {

inline constexpr std::uint8_t kTypeEchoReply = 0;
inline constexpr std::uint8_t kTypeDestinationUnreachable = 3;
inline constexpr std::uint8_t kTypeEchoRequest = 8;
inline constexpr std::uint8_t kTypeTimeExceeded = 11;
inline constexpr std::uint8_t kTypeEchoRequestV6 = 128;
inline constexpr std::uint8_t kTypeEchoReplyV6 = 129;

inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::size_t kChecksumOffset = 2;
inline constexpr std::size_t kDefaultPayloadLength = 56;
inline constexpr std::size_t kFixedPacketLength = 64;
// "Not found" for header offsets: the largest signed 64-bit value.
inline constexpr std::size_t kNotFound =
    static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
// How far behind the next sequence number a reply may be once the counter has wrapped.
inline constexpr std::uint16_t kSequenceWindow = 120;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The Internet checksum of `bytes` as stored at offset 2 (see internetChecksum).
std::uint16_t checksum(ByteSpan bytes);

// The engines' default payload: "%28zd bottles of beer on the wall" of 99 - (sequence % 100),
// always 56 bytes.
Bytes defaultPayload(std::uint16_t sequenceNumber);

// An echo packet: `type`, code 0, identifier and sequence number big-endian, the payload behind
// the header, and the checksum filled in only when `withChecksum` (IPv4; the kernel fills it in
// for ICMPv6).
Bytes echoPacket(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequenceNumber,
                 ByteSpan payload, bool withChecksum);
// The 64-byte echo request (56 bytes of 'A') and the 8-byte traceroute probe, both checksummed.
Bytes fixedEchoRequest(std::uint16_t sequenceNumber, std::uint16_t identifier);
Bytes tracerouteProbe(std::uint16_t sequenceNumber, std::uint16_t identifier);

// Where the ICMP message starts in an IPv4 datagram (4 x the header length), or kNotFound when
// the datagram is shorter than 20 + `minimumMessage` bytes, is not IPv4, is not ICMP, or ends
// before `minimumMessage` bytes follow the header (8 for an ICMP header, 64 for a full echo).
std::size_t icmpOffsetInIPv4(ByteSpan datagram, std::size_t minimumMessage);

// The IPv4 source address ("a.b.c.d") of a datagram at least 28 bytes long.
std::optional<std::string> ipv4Source(ByteSpan datagram);

// Whether the ICMP message's checksum field holds the checksum of the message with that field
// taken as 0.
bool checksumMatches(ByteSpan message);

// Whether `sequence` is one an engine whose next number is `next` could have sent recently:
// before the counter has wrapped, any smaller number; after, one at most 119 behind (mod 65536).
bool sequenceNumberIsRecent(std::uint16_t sequence, std::uint16_t next, bool hasWrapped);

// What an engine needs to know to judge a reply.
struct EchoState {
    std::uint16_t identifier = 0;
    std::uint16_t nextSequenceNumber = 0;
    bool hasWrapped = false;
};

// NewSimplePing's IPv4 rule: an ICMP header after a valid IPv4 header, a matching checksum,
// type 0 code 0, our identifier, a recent sequence number. Gives the sequence number.
std::optional<std::uint16_t> acceptEchoReplyV4(ByteSpan datagram, const EchoState& state);
// NewSimplePing's IPv6 rule: at least 8 bytes, type 129 code 0, our identifier, a recent
// sequence number. No checksum (the kernel has checked it).
std::optional<std::uint16_t> acceptEchoReplyV6(ByteSpan message, const EchoState& state);
// SimplePing's rule: as for IPv4 above, but any sequence number below the next one, no wrap.
bool acceptSimplePingReply(ByteSpan datagram, const EchoState& state);
// PhoneNetDiagnosisHelper's rule: a full 64-byte echo reply (84-byte datagram at least) with a
// matching checksum, type 0 code 0, the given identifier, and a sequence number not above
// `highestSequence` (compared as signed integers).
bool acceptHelperReply(ByteSpan datagram, int highestSequence, int identifier);

// The ICMP type of an IPv4 datagram with at least an 8-byte ICMP header, if there is one.
std::optional<std::uint8_t> icmpTypeInIPv4(ByteSpan datagram);

}  // namespace halvane::icmp
