#include "halvane/icmp/detail/icmp_packet.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "halvane/icmp/detail/engine_support.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/platform/detail/internet_checksum.hpp"

using namespace halvane;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kId = 5001;

// One annotated good reply: an IPv4 header of `ihl` words (20 bytes plus options) from
// 10.77.0.20, then an echo reply with identifier 5001, `seq` and the default 56-byte payload.
Bytes echoReply(std::uint16_t seq, std::size_t payloadLength = 56, int ihl = 5,
                std::uint16_t id = kId) {
    Bytes payload = icmp::defaultPayload(seq);
    payload.resize(payloadLength, 'x');
    Bytes message = icmp::echoPacket(icmp::kTypeEchoReply, id, seq, payload, true);
    Bytes datagram(static_cast<std::size_t>(ihl) * 4, 0);
    datagram[0] = static_cast<std::uint8_t>(0x40 | ihl);  // version 4, header length
    datagram[8] = 64;                                     // TTL
    datagram[9] = 1;                                      // protocol ICMP
    const std::uint8_t source[] = {10, 77, 0, 20};
    std::copy(std::begin(source), std::end(source), datagram.begin() + 12);
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

void refreshChecksum(Bytes& datagram, std::size_t icmpOffset) {
    std::span<std::uint8_t> message(datagram.data() + icmpOffset, datagram.size() - icmpOffset);
    storeChecksum(message, 2, 0);
    storeChecksum(message, 2, internetChecksum(message));
}

std::size_t offsetOf(const std::uint8_t* header, const Bytes& datagram) {
    return header == nullptr ? icmp::kNotFound : static_cast<std::size_t>(header - datagram.data());
}

}  // namespace

TEST(IcmpChecksum, FoldsWordsAndComplementsAsRfc1071) {
    EXPECT_EQ(icmp::checksum({}), 0xFFFF);
    // One byte: the complement of that byte, unshifted.
    const Bytes one = {0x12};
    EXPECT_EQ(icmp::checksum(one), 0xFFFF - 0x12);
    // RFC 1071 section 3: the sum of these words is 0xddf2, so 0x220d goes on the wire.
    Bytes sample = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x00, 0x00};
    storeChecksum(sample, 8, icmp::checksum(sample));
    EXPECT_EQ(sample[8], 0x22);
    EXPECT_EQ(sample[9], 0x0d);
    EXPECT_EQ(icmp::checksum(sample), 0);
    // Carries from many words still fold in.
    const Bytes ones(70000, 0xFF);
    EXPECT_EQ(icmp::checksum(ones), 0);
}

TEST(IcmpPackets, FixedEchoRequestAndTracerouteProbeCarryTheirFields) {
    Bytes fixed = PhoneNetDiagnosisHelper::constructPacketWithSeqAndIdentifier(1, 5001);
    ASSERT_EQ(fixed.size(), 64u);
    EXPECT_EQ(fixed[0], 8);
    EXPECT_EQ(fixed[1], 0);
    EXPECT_EQ(fixed[4], 0x13);
    EXPECT_EQ(fixed[5], 0x89);
    EXPECT_EQ(fixed[6], 0x00);
    EXPECT_EQ(fixed[7], 0x01);
    EXPECT_EQ(Bytes(fixed.begin() + 8, fixed.end()), Bytes(56, 'A'));
    EXPECT_EQ(PhoneNetDiagnosisHelper::in_cksumWithBufferAndSize(fixed.data(), fixed.size()), 0);

    Bytes probe = PhoneNetDiagnosisHelper::constructTracertICMPPacketWithSeqAndIdentifier(3, 5003);
    EXPECT_EQ(probe, (Bytes{8, 0, probe[2], probe[3], 0x13, 0x8b, 0x00, 0x03}));
    EXPECT_EQ(icmp::checksum(probe), 0);
}

TEST(IcmpPackets, EchoPacketChecksumsOnlyWhenAsked) {
    const Bytes payload = {1, 2, 3};
    Bytes v4 = icmp::echoPacket(icmp::kTypeEchoRequest, 0xABCD, 0x0102, payload, true);
    Bytes v6 = icmp::echoPacket(icmp::kTypeEchoRequestV6, 0xABCD, 0x0102, payload, false);
    EXPECT_EQ(v4.size(), 11u);
    EXPECT_EQ(icmp::checksum(v4), 0);
    EXPECT_EQ(v6, (Bytes{128, 0, 0, 0, 0xAB, 0xCD, 0x01, 0x02, 1, 2, 3}));
}

TEST(IcmpPackets, DefaultPayloadCountsDownBottlesModuloOneHundred) {
    const std::string wall = " bottles of beer on the wall";
    auto text = [](std::uint16_t seq) {
        Bytes p = icmp::defaultPayload(seq);
        return std::string(p.begin(), p.end());
    };
    EXPECT_EQ(text(0), std::string(26, ' ') + "99" + wall);
    EXPECT_EQ(text(99), std::string(27, ' ') + "0" + wall);
    EXPECT_EQ(text(100), text(0));
    EXPECT_EQ(text(7), std::string(26, ' ') + "92" + wall);
    EXPECT_EQ(text(107), text(7));
    EXPECT_EQ(text(65507), text(7));
    for (std::uint16_t seq : {0, 5, 99, 65535})
        EXPECT_EQ(icmp::defaultPayload(seq).size(), 56u) << seq;
}

struct FinderCase {
    const char* name;
    Bytes datagram;
    std::size_t fullEcho;    // icmpInpacket:andLen: (64 ICMP bytes behind the header)
    std::size_t icmpHeader;  // tracertICMPInPacket:andLen: and icmpHeaderOffsetInIPv4Packet:
};

TEST(IcmpFinders, FindTheHeaderOnlyInLongEnoughIPv4IcmpDatagrams) {
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    const Bytes good = echoReply(1);             // 84 bytes
    const Bytes options = echoReply(1, 56, 15);  // header of 60 bytes, 124 in all
    const std::size_t nf = icmp::kNotFound;
    const FinderCase cases[] = {
        {"84-byte echo", good, 20, 20},
        {"83 bytes: too short for a full echo", cut(good, 83), nf, 20},
        {"28 bytes: header only", cut(good, 28), nf, 20},
        {"27 bytes", cut(good, 27), nf, nf},
        {"empty", {}, nf, nf},
        {"version 6", with(good, 0, 0x65), nf, nf},
        {"protocol UDP", with(good, 9, 17), nf, nf},
        {"header length 15, full echo", options, 60, 60},
        {"header length 15, 68 bytes", cut(options, 68), nf, 60},
        {"header length 15, 67 bytes", cut(options, 67), nf, nf},
        {"header length 15, 123 bytes", cut(options, 123), nf, 60},
    };
    for (const FinderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto len = static_cast<std::int32_t>(c.datagram.size());
        EXPECT_EQ(offsetOf(PhoneNetDiagnosisHelper::icmpInpacketAndLen(c.datagram.data(), len),
                           c.datagram),
                  c.fullEcho);
        EXPECT_EQ(
            offsetOf(PhoneNetDiagnosisHelper::tracertICMPInPacketAndLen(c.datagram.data(), len),
                     c.datagram),
            c.icmpHeader);
        EXPECT_EQ(icmp::icmpOffsetInIPv4(c.datagram, icmp::kHeaderLength), c.icmpHeader);
    }
    // A negative length is no datagram at all.
    EXPECT_EQ(PhoneNetDiagnosisHelper::tracertICMPInPacketAndLen(good.data(), -1), nullptr);
}

struct ReplyCase {
    const char* name;
    std::function<void(Bytes&)> change;  // applied to a good reply with sequence number 4
    bool newSimplePing;                  // next sequence number 5, no wrap
    bool simplePing;                     // next sequence number 5
    bool helper;                         // highest sequence sent 4
};

TEST(IcmpAcceptance, IPv4RepliesAreJudgedAlikeByTheThreeRules) {
    auto setSeq = [](std::uint16_t seq) {
        return [seq](Bytes& d) {
            d[26] = static_cast<std::uint8_t>(seq >> 8);
            d[27] = static_cast<std::uint8_t>(seq);
            refreshChecksum(d, 20);
        };
    };
    const ReplyCase cases[] = {
        {"good", [](Bytes&) {}, true, true, true},
        {"checksum changed", [](Bytes& d) { d[22] ^= 0x01; }, false, false, false},
        {"payload changed", [](Bytes& d) { d[40] ^= 0x20; }, false, false, false},
        {"echo request",
         [](Bytes& d) {
             d[20] = 8;
             refreshChecksum(d, 20);
         },
         false, false, false},
        {"code 1",
         [](Bytes& d) {
             d[21] = 1;
             refreshChecksum(d, 20);
         },
         false, false, false},
        {"other identifier",
         [](Bytes& d) {
             d[25] ^= 0x01;
             refreshChecksum(d, 20);
         },
         false, false, false},
        {"sequence 5, not sent yet", setSeq(5), false, false, false},
        {"sequence 0", setSeq(0), true, true, true},
        {"version 6", [](Bytes& d) { d[0] = 0x65; }, false, false, false},
        {"protocol UDP", [](Bytes& d) { d[9] = 17; }, false, false, false},
        {"cut to 83 bytes, checksum fixed",
         [](Bytes& d) {
             d.resize(83);
             refreshChecksum(d, 20);
         },
         true, true, false},
        {"cut inside the ICMP header", [](Bytes& d) { d.resize(27); }, false, false, false},
        {"IP options (header length 6)", [](Bytes& d) { d = echoReply(4, 56, 6); }, true, true,
         true},
    };
    const icmp::EchoState state{kId, 5, false};
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = echoReply(4);
        c.change(d);
        EXPECT_EQ(icmp::acceptEchoReplyV4(d, state).has_value(), c.newSimplePing);
        EXPECT_EQ(icmp::acceptSimplePingReply(d, state), c.simplePing);
        EXPECT_EQ(PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
                      d.data(), static_cast<std::int32_t>(d.size()), 4, kId),
                  c.helper);
    }
}

TEST(IcmpAcceptance, HelperComparesTheHighestSequenceAsSignedNumbers) {
    Bytes d = echoReply(65535);
    const auto len = static_cast<std::int32_t>(d.size());
    EXPECT_TRUE(PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
        d.data(), len, 65535, kId));
    EXPECT_FALSE(PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
        d.data(), len, -1, kId));
    Bytes zero = echoReply(0);
    EXPECT_FALSE(PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(
        zero.data(), static_cast<std::int32_t>(zero.size()), -1, kId));
    // The checksum is checked without writing into the caller's buffer.
    Bytes before = d;
    PhoneNetDiagnosisHelper::isValidPingResponseWithBufferLenSeqIdentifier(d.data(), len, 1, kId);
    EXPECT_EQ(d, before);
}

TEST(IcmpAcceptance, SequenceNumbersAroundTheWrap) {
    struct Row {
        std::uint16_t seq, next;
        bool wrapped, accepted;
    };
    const Row rows[] = {
        {4, 5, false, true},      {5, 5, false, false},     {6, 5, false, false},
        {0, 0, false, false},     {65535, 0, false, false}, {65530, 3, true, true},
        {65000, 3, true, false},  {65500, 19, true, true},  {65500, 83, true, true},
        {65500, 84, true, false}, {2, 3, true, true},       {3, 3, true, true},
        {4, 3, true, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(icmp::sequenceNumberIsRecent(r.seq, r.next, r.wrapped), r.accepted)
            << "seq " << r.seq << " next " << r.next << " wrapped " << r.wrapped;
    }
    // A late reply across the wrap passes the whole IPv4 rule too.
    Bytes late = echoReply(65500);
    EXPECT_EQ(icmp::acceptEchoReplyV4(late, {kId, 19, true}), 65500);
    EXPECT_FALSE(icmp::acceptEchoReplyV4(late, {kId, 19, false}));
}

TEST(IcmpAcceptance, IPv6RepliesSkipTheChecksum) {
    const Bytes payload = icmp::defaultPayload(4);
    const Bytes good = icmp::echoPacket(icmp::kTypeEchoReplyV6, kId, 4, payload, false);
    const icmp::EchoState state{kId, 5, false};
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    EXPECT_EQ(icmp::acceptEchoReplyV6(good, state), 4);
    EXPECT_EQ(icmp::acceptEchoReplyV6(changed(2, 0x55), state), 4);  // checksum altered
    EXPECT_FALSE(icmp::acceptEchoReplyV6(changed(0, 128), state));
    EXPECT_FALSE(icmp::acceptEchoReplyV6(changed(1, 1), state));
    EXPECT_FALSE(icmp::acceptEchoReplyV6(changed(5, 0), state));
    EXPECT_FALSE(icmp::acceptEchoReplyV6(changed(7, 5), state));
    EXPECT_FALSE(icmp::acceptEchoReplyV6(Bytes(good.begin(), good.begin() + 7), state));
    // An IPv4 reply is no IPv6 reply.
    EXPECT_FALSE(icmp::acceptEchoReplyV6(echoReply(4), state));
}

TEST(IcmpTraceroute, ClassifiesByTypeAloneAfterFindingTheHeader) {
    Bytes exceeded = echoReply(1, 28);  // 20 + 8 + 28: room for a quoted header and echo
    exceeded[20] = icmp::kTypeTimeExceeded;
    exceeded[22] ^= 0xFF;  // a wrong checksum does not matter here
    const Bytes reply = echoReply(1, 0);
    Bytes udp = reply;
    udp[9] = 17;
    struct Row {
        const char* name;
        Bytes d;
        bool timeout, echo;
    };
    const Row rows[] = {
        {"time exceeded", exceeded, true, false},
        {"echo reply, header only", reply, false, true},
        {"27 bytes", Bytes(reply.begin(), reply.begin() + 27), false, false},
        {"not ICMP", udp, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto len = static_cast<std::int32_t>(r.d.size());
        EXPECT_EQ(PhoneNetDiagnosisHelper::isTimeoutPacketLen(r.d.data(), len), r.timeout);
        EXPECT_EQ(PhoneNetDiagnosisHelper::isEchoReplayPacketLen(r.d.data(), len), r.echo);
    }
}

TEST(IcmpAddresses, SourceTextAndFormatting) {
    Bytes d = echoReply(1, 0);
    EXPECT_EQ(icmp::ipv4Source(d), "10.77.0.20");
    d.resize(27);
    EXPECT_EQ(icmp::ipv4Source(d), std::nullopt);
    in_addr address{};
    address.s_addr = htonl(0xC0A80101);
    EXPECT_EQ(PhoneNetDiagnosisHelper::formatIPv4Address(address), "192.168.1.1");
}

TEST(IcmpAddresses, ResolveHostKeepsIPv4AddressesOnly) {
    EXPECT_EQ(PhoneNetDiagnosisHelper::resolveHost("127.0.0.1"),
              (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_TRUE(PhoneNetDiagnosisHelper::resolveHost("::1").empty());
    // From /etc/hosts: no query leaves the machine.
    auto local = PhoneNetDiagnosisHelper::resolveHost("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
}

TEST(IcmpSend, WriteOutcomeBecomesACode) {
    struct Row {
        long result;
        std::error_code error;
        std::size_t length;
        std::optional<std::error_code> failure;
    };
    const std::error_code unreachable = systemError(EHOSTUNREACH);
    const Row rows[] = {
        {64, {}, 64, std::nullopt},         {10, {}, 64, errc::shortWrite},
        {-1, unreachable, 64, unreachable}, {-1, {}, 64, errc::shortWrite},
        {0, {}, 64, errc::shortWrite},      {-1, errc::noSocket, 64, errc::noSocket},
    };
    for (const Row& r : rows)
        EXPECT_EQ(icmp::sendFailure(r.result, r.error, r.length), r.failure) << r.result;
}
