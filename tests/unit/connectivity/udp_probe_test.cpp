// The requests a UDP port check sends, byte for byte.
#include "halvane/connectivity/detail/udp_probe.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace halvane;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

TEST(UdpProbe, DnsQueryIsOneQuestionInClassIn) {
    // id 0x1234, RD, one question, then "example.test" as labels, type A (1), class IN (1).
    const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                            'a',  'm',  'p',  'l',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
    EXPECT_EQ(dnsQuery(0x1234, "example.test", 1, true), expected);
    EXPECT_EQ(dnsQuery(0x1234, "example.test.", 1, true), expected);  // the final dot is the root
    // Without recursion the flags are zero; the root is a single zero byte.
    EXPECT_EQ(dnsQuery(7, ".", 2, false),
              (Bytes{0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
    EXPECT_EQ(dnsQuery(7, "", 2, false), dnsQuery(7, ".", 2, false));
}

TEST(UdpProbe, DnsNamesThatCannotBeWrittenGiveNoQuery) {
    const std::string longest(63, 'a');
    EXPECT_FALSE(dnsQuery(1, longest + ".test", 1, true).empty());
    // Four labels of 62 bytes: 4 * 63 + 1 = 253 encoded bytes; one more label passes 255.
    const std::string label(62, 'b');
    const std::string fits = label + "." + label + "." + label + "." + label;
    EXPECT_FALSE(dnsQuery(1, fits, 1, true).empty());
    for (const std::string& name : {longest + "a.test", std::string("a..test"), std::string(".a"),
                                    std::string("a.."), fits + ".cc"}) {
        EXPECT_TRUE(dnsQuery(1, name, 1, true).empty()) << name;
    }
}

TEST(UdpProbe, EachWellKnownPortGetsItsServicesRequest) {
    Bytes ntp(48, 0);
    ntp[0] = 0x23;  // leap 0, version 4, client
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 10.77.0.1:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: ssdp:all\r\n\r\n";
    struct Row {
        std::uint16_t port;
        Bytes request;
    };
    const Row rows[] = {
        {53, dnsQuery(9, ".", 2, true)},  // the root's name servers, recursion desired
        {123, ntp},
        {1900, bytesOf(search)},
        {5351, Bytes{0, 0}},  // NAT-PMP version 0, external address
        {5353, dnsQuery(9, "_services._dns-sd._udp.local", 12, false)},
        {67, Bytes{}},  // anything else: an empty datagram
        {9, Bytes{}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(udpProbe(row.port, "10.77.0.1", 9), row.request) << row.port;
    EXPECT_EQ(ntpClientRequest(), ntp);
    EXPECT_EQ(natPmpExternalAddressRequest(), (Bytes{0, 0}));
    EXPECT_EQ(ssdpUnicastSearch("10.77.0.1"), bytesOf(search));
}
