#include <gtest/gtest.h>

#include <vector>

#include "cli/parse.hpp"
#include "cli/ping_format.hpp"

using namespace halvane::cli;

TEST(CliParse, SubnetsAsPrefixOrMask) {
    struct Case {
        const char* address;
        const char* mask;     // nullptr: ADDR/N
        const char* network;  // nullptr: refused
    };
    const Case cases[] = {
        {"192.168.1.20/24", nullptr, "192.168.1.0/24"},
        {"10.1.2.3/16", nullptr, "10.1.0.0/16"},
        {"10.1.2.3/32", nullptr, "10.1.2.3/32"},
        {"0.0.0.0/0", nullptr, "0.0.0.0/0"},
        {"10.1.2.3", nullptr, nullptr},
        {"10.1.2.3/", nullptr, nullptr},
        {"10.1.2.3/33", nullptr, nullptr},
        {"10.1.2.3/2x", nullptr, nullptr},
        {"10.1.2/24", nullptr, nullptr},
        {"10.1.2.256/24", nullptr, nullptr},
        {"192.168.1.20", "255.255.255.0", "192.168.1.0/24"},
        {"192.168.1.20", "255.255.252.0", "192.168.0.0/22"},
        {"192.168.1.20", "255.255.255.255", "192.168.1.20/32"},
        {"192.168.1.20", "0.0.0.0", "0.0.0.0/0"},
        {"192.168.1.20", "255.0.255.0", nullptr},
        {"192.168.1.20", "255.255.255.1", nullptr},
        {"192.168.1.20", "0.255.255.255", nullptr},
        {"192.168.1.20/24", "255.255.255.0", nullptr},
        {"192.168.1.x", "255.255.255.0", nullptr},
        {"192.168.1.20", "24", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + (c.mask ? c.mask : ""));
        auto subnet = c.mask ? parseSubnet(c.address, c.mask) : parseSubnet(c.address);
        ASSERT_EQ(subnet.hasValue(), c.network != nullptr);
        if (subnet) {
            EXPECT_EQ(subnet->text(), c.network);
        }
    }
}

namespace {

// An IPv4 error datagram as a raw socket delivers it: outer header from `from`, the ICMP error,
// the quoted header and the first 8 bytes of our echo request.
std::vector<std::uint8_t> ipv4Error(std::uint8_t type, std::uint8_t code, std::uint16_t id,
                                    std::uint16_t seq, std::uint8_t quotedProtocol = 1,
                                    std::uint8_t quotedType = 8) {
    std::vector<std::uint8_t> p(20 + 8 + 20 + 8, 0);
    p[0] = 0x45;
    p[9] = 1;
    const std::uint8_t from[] = {10, 77, 0, 1};
    std::copy(std::begin(from), std::end(from), p.begin() + 12);
    p[20] = type;
    p[21] = code;
    p[28] = 0x45;
    p[28 + 9] = quotedProtocol;
    p[48] = quotedType;
    p[52] = static_cast<std::uint8_t>(id >> 8);
    p[53] = static_cast<std::uint8_t>(id);
    p[54] = static_cast<std::uint8_t>(seq >> 8);
    p[55] = static_cast<std::uint8_t>(seq);
    return p;
}

std::vector<std::uint8_t> ipv6Error(std::uint8_t type, std::uint8_t code, std::uint16_t id,
                                    std::uint16_t seq) {
    std::vector<std::uint8_t> p(8 + 40 + 8, 0);
    p[0] = type;
    p[1] = code;
    p[8] = 0x60;
    p[8 + 6] = 58;
    p[48] = 128;
    p[52] = static_cast<std::uint8_t>(id >> 8);
    p[53] = static_cast<std::uint8_t>(id);
    p[54] = static_cast<std::uint8_t>(seq >> 8);
    p[55] = static_cast<std::uint8_t>(seq);
    return p;
}

}  // namespace

TEST(CliPing, IcmpErrorsAboutOurRequestsOnly) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        int family;
        std::optional<std::uint16_t> sequence;  // none: not ours or not an error
        const char* from;
        const char* text;
    };
    const Case cases[] = {
        {"net unreachable", ipv4Error(3, 0, 0x1234, 7), AF_INET, 7, "10.77.0.1",
         "Destination Net Unreachable"},
        {"host unreachable", ipv4Error(3, 1, 0x1234, 0), AF_INET, 0, "10.77.0.1",
         "Destination Host Unreachable"},
        {"prohibited", ipv4Error(3, 13, 0x1234, 1), AF_INET, 1, "10.77.0.1", "Packet filtered"},
        {"time exceeded", ipv4Error(11, 0, 0x1234, 2), AF_INET, 2, "10.77.0.1",
         "Time to live exceeded"},
        {"someone else's echo", ipv4Error(3, 0, 0x9999, 7), AF_INET, std::nullopt, "", ""},
        {"about UDP", ipv4Error(3, 3, 0x1234, 7, 17), AF_INET, std::nullopt, "", ""},
        {"quotes a reply", ipv4Error(3, 0, 0x1234, 7, 1, 0), AF_INET, std::nullopt, "", ""},
        {"echo reply type", ipv4Error(0, 0, 0x1234, 7), AF_INET, std::nullopt, "", ""},
        {"short", std::vector<std::uint8_t>(30, 0x45), AF_INET, std::nullopt, "", ""},
        {"v6 no route", ipv6Error(1, 0, 0x1234, 3), AF_INET6, 3, "",
         "Destination unreachable: No route"},
        {"v6 address unreachable", ipv6Error(1, 3, 0x1234, 3), AF_INET6, 3, "",
         "Destination unreachable: Address unreachable"},
        {"v6 someone else's", ipv6Error(1, 0, 0x4321, 3), AF_INET6, std::nullopt, "", ""},
        {"v6 echo reply", ipv6Error(129, 0, 0x1234, 3), AF_INET6, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = pingErrorOf(c.packet, c.family, 0x1234);
        ASSERT_EQ(error.has_value(), c.sequence.has_value());
        if (error) {
            EXPECT_EQ(error->sequenceNumber, *c.sequence);
            EXPECT_EQ(error->from, c.from);
            EXPECT_EQ(error->text, c.text);
        }
    }
}

TEST(CliPing, MillisecondsWithIputilsPrecision) {
    EXPECT_EQ(formatMilliseconds(0.0456), "0.046");
    EXPECT_EQ(formatMilliseconds(1.2345), "1.23");
    EXPECT_EQ(formatMilliseconds(12.345), "12.3");
    EXPECT_EQ(formatMilliseconds(123.45), "123");
}
