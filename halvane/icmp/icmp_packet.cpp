#include "halvane/icmp/detail/icmp_packet.hpp"

#include <cstdio>

#include "halvane/base/byte_reader.hpp"
#include "halvane/platform/detail/internet_checksum.hpp"

namespace halvane::icmp {
namespace {

constexpr std::uint8_t kProtocolICMP = 1;
constexpr std::size_t kMinimumIPv4Header = 20;

void put16(Bytes& packet, std::size_t at, std::uint16_t value) {
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// The checks every IPv4 echo reply rule shares: the message at `offset` has a valid checksum,
// type 0, code 0 and our identifier. Gives the sequence number.
std::optional<std::uint16_t> echoReplyAt(ByteSpan datagram, std::size_t offset, int identifier) {
    if (offset == kNotFound)
        return std::nullopt;
    ByteSpan message = datagram.subspan(offset);
    ByteReader reader(message);
    auto type = reader.u8At(0);
    auto code = reader.u8At(1);
    auto id = reader.u16At(4);
    auto sequence = reader.u16At(6);
    if (!type || !code || !id || !sequence)
        return std::nullopt;
    if (!checksumMatches(message) || *type != kTypeEchoReply || *code != 0 || *id != identifier)
        return std::nullopt;
    return *sequence;
}

}  // namespace

std::uint16_t checksum(ByteSpan bytes) {
    return internetChecksum(bytes);
}

Bytes defaultPayload(std::uint16_t sequenceNumber) {
    char text[kDefaultPayloadLength + 1];
    std::snprintf(text, sizeof(text), "%28d bottles of beer on the wall",
                  99 - static_cast<int>(sequenceNumber % 100));
    return Bytes(text, text + kDefaultPayloadLength);
}

Bytes echoPacket(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequenceNumber,
                 ByteSpan payload, bool withChecksum) {
    Bytes packet(kHeaderLength + payload.size(), 0);
    packet[0] = type;
    put16(packet, 4, identifier);
    put16(packet, 6, sequenceNumber);
    std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderLength);
    if (withChecksum)
        storeChecksum(packet, kChecksumOffset, checksum(packet));
    return packet;
}

Bytes fixedEchoRequest(std::uint16_t sequenceNumber, std::uint16_t identifier) {
    const Bytes payload(kFixedPacketLength - kHeaderLength, 'A');
    return echoPacket(kTypeEchoRequest, identifier, sequenceNumber, payload, true);
}

Bytes tracerouteProbe(std::uint16_t sequenceNumber, std::uint16_t identifier) {
    return echoPacket(kTypeEchoRequest, identifier, sequenceNumber, {}, true);
}

std::size_t icmpOffsetInIPv4(ByteSpan datagram, std::size_t minimumMessage) {
    ByteReader reader(datagram);
    if (datagram.size() < kMinimumIPv4Header + minimumMessage)
        return kNotFound;
    std::uint8_t versionAndHeaderLength = *reader.u8At(0);
    std::uint8_t protocol = *reader.u8At(9);
    if ((versionAndHeaderLength >> 4) != 4 || protocol != kProtocolICMP)
        return kNotFound;
    std::size_t offset = (versionAndHeaderLength & 0x0F) * std::size_t{4};
    if (offset + minimumMessage > datagram.size())
        return kNotFound;
    return offset;
}

std::optional<std::string> ipv4Source(ByteSpan datagram) {
    if (datagram.size() < kMinimumIPv4Header + kHeaderLength)
        return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", datagram[12], datagram[13], datagram[14],
                  datagram[15]);
    return std::string(text);
}

bool checksumMatches(ByteSpan message) {
    if (message.size() < kHeaderLength)
        return false;
    Bytes copy(message.begin(), message.end());
    std::uint16_t stored = loadChecksum(copy, kChecksumOffset);
    storeChecksum(copy, kChecksumOffset, 0);
    return checksum(copy) == stored;
}

bool sequenceNumberIsRecent(std::uint16_t sequence, std::uint16_t next, bool hasWrapped) {
    if (hasWrapped)
        return static_cast<std::uint16_t>(next - sequence) < kSequenceWindow;
    return sequence < next;
}

std::optional<std::uint16_t> acceptEchoReplyV4(ByteSpan datagram, const EchoState& state) {
    auto sequence =
        echoReplyAt(datagram, icmpOffsetInIPv4(datagram, kHeaderLength), state.identifier);
    if (!sequence || !sequenceNumberIsRecent(*sequence, state.nextSequenceNumber, state.hasWrapped))
        return std::nullopt;
    return sequence;
}

std::optional<std::uint16_t> acceptEchoReplyV6(ByteSpan message, const EchoState& state) {
    ByteReader reader(message);
    auto type = reader.u8At(0);
    auto code = reader.u8At(1);
    auto id = reader.u16At(4);
    auto sequence = reader.u16At(6);
    if (!type || !code || !id || !sequence)
        return std::nullopt;
    if (*type != kTypeEchoReplyV6 || *code != 0 || *id != state.identifier ||
        !sequenceNumberIsRecent(*sequence, state.nextSequenceNumber, state.hasWrapped))
        return std::nullopt;
    return sequence;
}

bool acceptSimplePingReply(ByteSpan datagram, const EchoState& state) {
    auto sequence =
        echoReplyAt(datagram, icmpOffsetInIPv4(datagram, kHeaderLength), state.identifier);
    return sequence && *sequence < state.nextSequenceNumber;
}

bool acceptHelperReply(ByteSpan datagram, int highestSequence, int identifier) {
    auto sequence =
        echoReplyAt(datagram, icmpOffsetInIPv4(datagram, kFixedPacketLength), identifier);
    return sequence && highestSequence >= static_cast<int>(*sequence);
}

std::optional<std::uint8_t> icmpTypeInIPv4(ByteSpan datagram) {
    std::size_t offset = icmpOffsetInIPv4(datagram, kHeaderLength);
    if (offset == kNotFound)
        return std::nullopt;
    return datagram[offset];
}

}  // namespace halvane::icmp
