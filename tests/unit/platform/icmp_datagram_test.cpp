#include "halvane/platform/icmp_datagram.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvane/base/byte_reader.hpp"
#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/platform/detail/internet_checksum.hpp"

using namespace halvane;
using Bytes = std::vector<std::uint8_t>;

namespace {

in_addr v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}
in6_addr v6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}
std::string v4At(const Bytes& b, std::size_t at) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b.data() + at, text, sizeof(text));
    return text;
}
std::string v6At(const Bytes& b, std::size_t at) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b.data() + at, text, sizeof(text));
    return text;
}
bool headerChecksumValid(const Bytes& b, std::size_t at) {
    return internetChecksum(std::span<const std::uint8_t>(b.data() + at, 20)) == 0;
}

}  // namespace

TEST(IcmpDatagram, PingSocketInputGetsTheIPv4HeaderARawSocketWouldShow) {
    const Bytes echo = icmp::echoPacket(icmp::kTypeEchoReply, 7, 1, icmp::defaultPayload(1), true);
    Bytes d = prependIPv4Header(echo, v4("10.77.0.20"), v4("10.77.0.10"), 63);
    ByteReader r(d);
    ASSERT_EQ(d.size(), 84u);
    EXPECT_EQ(*r.u8At(0), 0x45);
    EXPECT_EQ(*r.u16At(2), 84);
    EXPECT_EQ(*r.u8At(8), 63);
    EXPECT_EQ(*r.u8At(9), 1);
    EXPECT_EQ(v4At(d, 12), "10.77.0.20");
    EXPECT_EQ(v4At(d, 16), "10.77.0.10");
    EXPECT_TRUE(headerChecksumValid(d, 0));
    EXPECT_EQ(Bytes(d.begin() + 20, d.end()), echo);
    EXPECT_TRUE(icmp::acceptEchoReplyV4(d, {7, 2, false}));
}

TEST(IcmpDatagram, ErrorQueueReportBecomesARawTimeExceededDatagram) {
    const Bytes echo = icmp::echoPacket(icmp::kTypeEchoRequest, 4242, 7, Bytes(8, 'x'), true);
    IcmpErrorReport report;
    report.family = AF_INET;
    report.type = 11;
    report.code = 0;
    report.offender = SocketAddress::ipv4(v4("10.77.0.1"));
    report.destination = SocketAddress::ipv4(v4("198.51.100.2"));
    report.local = SocketAddress::ipv4(v4("10.77.0.10"));
    report.ttl = 64;
    report.quoted = echo;
    Bytes d = icmpErrorDatagram(report);

    ASSERT_EQ(d.size(), 20u + 8u + 20u + echo.size());
    // Outer header: from the router to us.
    EXPECT_EQ(v4At(d, 12), "10.77.0.1");
    EXPECT_EQ(v4At(d, 16), "10.77.0.10");
    EXPECT_EQ(d[8], 64);
    EXPECT_TRUE(headerChecksumValid(d, 0));
    // The ICMP error, checksummed over everything behind it.
    EXPECT_EQ(d[20], 11);
    EXPECT_EQ(d[21], 0);
    EXPECT_EQ(icmp::checksum(std::span<const std::uint8_t>(d).subspan(20)), 0);
    // The quoted datagram: our header to the destination, then our echo.
    EXPECT_EQ(d[28], 0x45);
    EXPECT_EQ(d[28 + 8], 1);  // what the router saw of a TTL that ran out
    EXPECT_EQ(d[28 + 9], 1);
    EXPECT_EQ(v4At(d, 28 + 12), "10.77.0.10");
    EXPECT_EQ(v4At(d, 28 + 16), "198.51.100.2");
    EXPECT_TRUE(headerChecksumValid(d, 28));
    EXPECT_EQ(Bytes(d.begin() + 48, d.end()), echo);
    // The traceroute's reader takes it for what it is.
    EXPECT_TRUE(PhoneNetDiagnosisHelper::isTimeoutPacketLen(d.data(), static_cast<int>(d.size())));
    EXPECT_EQ(icmp::ipv4Source(d), "10.77.0.1");
}

TEST(IcmpDatagram, ErrorInfoLandsWhereEachTypeKeepsIt) {
    const Bytes echo(8, 0);
    IcmpErrorReport report;
    report.quoted = echo;
    report.offender = SocketAddress::ipv4(v4("10.77.0.1"));
    report.type = 3;
    report.code = 4;  // fragmentation needed: next-hop MTU in bytes 6-7
    report.info = 1400;
    Bytes frag = icmpErrorDatagram(report);
    EXPECT_EQ(ByteReader(frag).u16At(20 + 6), 1400);
    report.type = 12;  // parameter problem: the pointer in byte 4
    report.code = 0;
    report.info = 9;
    EXPECT_EQ(icmpErrorDatagram(report)[20 + 4], 9);
}

TEST(IcmpDatagram, IPv6ErrorCarriesQuotedHeaderAndValidChecksum) {
    const Bytes echo = icmp::echoPacket(icmp::kTypeEchoRequestV6, 4243, 7, Bytes(8, 'x'), false);
    IcmpErrorReport report;
    report.family = AF_INET6;
    report.type = 3;  // time exceeded
    report.offender = SocketAddress::ipv6(v6("fd77:0:0:1::1"));
    report.destination = SocketAddress::ipv6(v6("fd77:0:0:ff::2"));
    report.local = SocketAddress::ipv6(v6("fd77:0:0:1::10"));
    report.quoted = echo;
    Bytes d = icmpErrorDatagram(report);

    ASSERT_EQ(d.size(), 8u + 40u + echo.size());
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[8] >> 4, 6);
    EXPECT_EQ(ByteReader(d).u16At(8 + 4), echo.size());
    EXPECT_EQ(d[8 + 6], 58);
    EXPECT_EQ(d[8 + 7], 1);
    EXPECT_EQ(v6At(d, 8 + 8), "fd77:0:0:1::10");
    EXPECT_EQ(v6At(d, 8 + 24), "fd77:0:0:ff::2");
    EXPECT_EQ(Bytes(d.begin() + 48, d.end()), echo);
    // RFC 4443 section 2.3: the checksum covers the pseudo-header (offender to us).
    Bytes pseudo(40, 0);
    in6_addr from = v6("fd77:0:0:1::1"), to = v6("fd77:0:0:1::10");
    std::memcpy(pseudo.data(), &from, 16);
    std::memcpy(pseudo.data() + 16, &to, 16);
    pseudo[35] = static_cast<std::uint8_t>(d.size());
    pseudo[39] = 58;
    pseudo.insert(pseudo.end(), d.begin(), d.end());
    EXPECT_EQ(internetChecksum(pseudo), 0);
}

TEST(ByteReader, ReadsNothingPastTheEnd) {
    const Bytes b = {1, 2, 3};
    ByteReader r(b);
    EXPECT_EQ(r.u16At(1), 0x0203);
    EXPECT_EQ(r.u16At(2), std::nullopt);
    EXPECT_EQ(r.u32At(0), std::nullopt);
    EXPECT_EQ(r.u8At(static_cast<std::size_t>(-1)), std::nullopt);
    EXPECT_EQ(r.spanAt(2, static_cast<std::size_t>(-1)), std::nullopt);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u16(), std::nullopt);
    EXPECT_EQ(r.offset(), 2u);
    EXPECT_TRUE(r.skip(1));
    EXPECT_FALSE(r.skip(1));
}
