#include "halvane/icmp/phone_net_diagnosis_helper.hpp"

#include <arpa/inet.h>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/platform/detail/host_resolution.hpp"

namespace halvane {
namespace {

icmp::ByteSpan bytesOf(const std::uint8_t* packet, std::int32_t len) {
    if (packet == nullptr || len <= 0)
        return {};
    return {packet, static_cast<std::size_t>(len)};
}

const std::uint8_t* headerAt(const std::uint8_t* packet, std::size_t offset) {
    return offset == icmp::kNotFound ? nullptr : packet + offset;
}

}  // namespace

std::uint16_t PhoneNetDiagnosisHelper::in_cksumWithBufferAndSize(const void* buffer,
                                                                 std::size_t size) {
    if (buffer == nullptr)
        size = 0;
    return icmp::checksum({static_cast<const std::uint8_t*>(buffer), size});
}

std::vector<std::uint8_t> PhoneNetDiagnosisHelper::constructPacketWithSeqAndIdentifier(
    std::uint16_t seq, std::uint16_t identifier) {
    return icmp::fixedEchoRequest(seq, identifier);
}

std::vector<std::uint8_t> PhoneNetDiagnosisHelper::constructTracertICMPPacketWithSeqAndIdentifier(
    std::uint16_t seq, std::uint16_t identifier) {
    return icmp::tracerouteProbe(seq, identifier);
}

const std::uint8_t* PhoneNetDiagnosisHelper::icmpInpacketAndLen(const std::uint8_t* packet,
                                                                std::int32_t len) {
    return headerAt(packet, icmp::icmpOffsetInIPv4(bytesOf(packet, len), icmp::kFixedPacketLength));
}

const std::uint8_t* PhoneNetDiagnosisHelper::tracertICMPInPacketAndLen(const std::uint8_t* packet,
                                                                       std::int32_t len) {
    return headerAt(packet, icmp::icmpOffsetInIPv4(bytesOf(packet, len), icmp::kHeaderLength));
}

bool PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
    const std::uint8_t* buffer, std::int32_t len, int seq, int identifier) {
    return icmp::acceptHelperReply(bytesOf(buffer, len), seq, identifier);
}

bool PhoneNetDiagnosisHelper::isTimeoutPacketLen(const std::uint8_t* packet, std::int32_t len) {
    return icmp::icmpTypeInIPv4(bytesOf(packet, len)) == icmp::kTypeTimeExceeded;
}

bool PhoneNetDiagnosisHelper::isEchoReplayPacketLen(const std::uint8_t* packet, std::int32_t len) {
    return icmp::icmpTypeInIPv4(bytesOf(packet, len)) == icmp::kTypeEchoReply;
}

std::vector<std::string> PhoneNetDiagnosisHelper::resolveHost(const std::string& host) {
    std::vector<std::string> addresses;
    auto resolved = HostResolution::resolveNow(host);
    if (!resolved)
        return addresses;
    for (const SocketAddress& address : resolved.value()) {
        if (const in_addr* v4 = address.ipv4Address()) {
            if (auto text = formatIPv4Address(*v4))
                addresses.push_back(std::move(*text));
        }
    }
    return addresses;
}

std::optional<std::string> PhoneNetDiagnosisHelper::formatIPv4Address(in_addr address) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
        return std::nullopt;
    return std::string(text);
}

}  // namespace halvane
