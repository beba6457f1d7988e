// Any bytes through every reader of received ICMP: the finders, the three engines' acceptance
// rules and the traceroute's classification. No crash, no read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/icmp/simple_ping.hpp"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first five bytes choose the engine state; the rest is the datagram. Copied into a
    // buffer of its own size so that any overrun is caught.
    icmp::EchoState state;
    if (size >= 5) {
        state.identifier = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        state.nextSequenceNumber = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
        state.hasWrapped = (data[4] & 1) != 0;
        data += 5;
        size -= 5;
    }
    const std::vector<std::uint8_t> datagram(data, data + size);
    const auto len = static_cast<std::int32_t>(datagram.size());

    volatile std::size_t sink = 0;
    sink = sink + icmp::icmpOffsetInIPv4(datagram, icmp::kHeaderLength);
    sink = sink + icmp::icmpOffsetInIPv4(datagram, icmp::kFixedPacketLength);
    sink = sink + icmp::acceptEchoReplyV4(datagram, state).value_or(0);
    sink = sink + icmp::acceptEchoReplyV6(datagram, state).value_or(0);
    sink = sink + icmp::acceptSimplePingReply(datagram, state);
    sink = sink + icmp::ipv4Source(datagram).value_or("").size();
    sink = sink + PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
                      datagram.data(), len, state.nextSequenceNumber, state.identifier);
    sink = sink + PhoneNetDiagnosisHelper::isTimeoutPacketLen(datagram.data(), len);
    sink = sink + PhoneNetDiagnosisHelper::isEchoReplayPacketLen(datagram.data(), len);
    sink = sink + (PhoneNetDiagnosisHelper::icmpInpacketAndLen(datagram.data(), len) != nullptr);
    sink = sink + (SimplePing::icmpInPacket(datagram) != nullptr);

    // The engine's own IPv4 rule, which cuts the header off what it accepts.
    static NewSimplePing engine("127.0.0.1");
    std::vector<std::uint8_t> packet = datagram;
    std::uint16_t sequenceNumber = 0;
    if (engine.validatePing4ResponsePacketSequenceNumber(packet, sequenceNumber) &&
        packet.size() + 20 > datagram.size())
        __builtin_trap();  // at least a 20-byte header must have gone
    engine.validatePing6ResponsePacketSequenceNumber(datagram, sequenceNumber);
    return 0;
}
