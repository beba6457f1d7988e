#include "halvane/lansweep/network_calculator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace halvane;

namespace {

std::uint32_t number(const std::string& dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
    return ntohl(a.s_addr);
}

BitArray bits(const char* dotted) {
    return NetworkCalculator::ipToBinary(dotted).value();
}

struct HostsCase {
    const char* ip;
    const char* mask;
    std::optional<std::size_t> count;  // none: the texts are refused
    const char* first;
    const char* last;
    std::vector<std::string> included;  // besides first and last
};

}  // namespace

TEST(NetworkCalculator, HostListsForTheSubnetEdgeCases) {
    const std::vector<HostsCase> cases = {
        {"192.168.1.37", "255.255.255.0", 254, "192.168.1.1", "192.168.1.254", {"192.168.1.37"}},
        {"10.0.0.5", "255.255.255.252", 2, "10.0.0.5", "10.0.0.6", {}},
        {"172.16.3.9",
         "255.255.254.0",
         510,
         "172.16.2.1",
         "172.16.3.254",
         {"172.16.2.255", "172.16.3.0", "172.16.3.9"}},
        {"10.20.30.40", "255.255.0.0", 65534, "10.20.0.1", "10.20.255.254", {"10.20.30.40"}},
        {"1.2.3.x", "255.255.255.252", 2, "1.2.3.1", "1.2.3.2", {}},
        // Bounded where the walk would not end: a point-to-point pair, a single host, nothing.
        {"10.0.0.5", "255.255.255.254", 2, "10.0.0.4", "10.0.0.5", {}},
        {"10.0.0.4", "255.255.255.254", 2, "10.0.0.4", "10.0.0.5", {}},
        {"10.0.0.7", "255.255.255.255", 1, "10.0.0.7", "10.0.0.7", {}},
        {"10.0.0.8", "255.255.255.255", 1, "10.0.0.8", "10.0.0.8", {}},
        {"10.0.0.7", "0.0.0.0", 0, nullptr, nullptr, {}},
        {"10.0.0.7", "128.0.0.0", 0, nullptr, nullptr, {}},  // 2^31 addresses: too wide
        // Wider than a /16: nothing, where a /8 used to be 16.7 million texts.
        {"10.20.30.40", "255.0.0.0", 0, nullptr, nullptr, {}},
        {"10.20.30.40", "255.254.0.0", 0, nullptr, nullptr, {}},
        {"10.0.0.7", "254.0.0.0", 0, nullptr, nullptr, {}},
        {"10.1.2.3", "0.255.255.0", 0, nullptr, nullptr, {}},  // first and last in halves
        {"192.168.1", "255.255.255.0", std::nullopt, nullptr, nullptr, {}},
        {"1.2.3.256", "255.255.255.0", std::nullopt, nullptr, nullptr, {}},
        {"1.2.3.-1", "255.255.255.0", std::nullopt, nullptr, nullptr, {}},
        {"1.2.3.4", "255.255.255", std::nullopt, nullptr, nullptr, {}},
        {"1.2.3.4", "255.255.255.0.0", std::nullopt, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + c.mask);
        auto hosts = NetworkCalculator::getAllHostsForIPAndSubnet(c.ip, c.mask);
        if (!c.count) {
            EXPECT_FALSE(hosts.has_value());
            continue;
        }
        ASSERT_TRUE(hosts.has_value());
        ASSERT_EQ(hosts->size(), *c.count);
        if (*c.count == 0)
            continue;
        EXPECT_EQ(hosts->front(), c.first);
        EXPECT_EQ(hosts->back(), c.last);
        for (std::size_t i = 1; i < hosts->size(); ++i)
            ASSERT_EQ(number((*hosts)[i]), number((*hosts)[i - 1]) + 1) << (*hosts)[i];
        for (const auto& address : c.included)
            EXPECT_NE(std::find(hosts->begin(), hosts->end(), address), hosts->end()) << address;
    }
}

TEST(NetworkCalculator, ValidityReadsEachPartAsTheIntegerAtItsStart) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1.2.3.4", true},           {"0.0.0.0", true},    {"255.255.255.255", true},
        {"1.2.3.x", true},           {"1..2.3", true},     {" 1.2.3.4", true},
        {"1.2.3.4abc", true},        {"-0.1.2.3", true},   {"+7.1.2.3", true},
        {"192.168.1", false},        {"1.2.3.4.5", false}, {"1.2.3.256", false},
        {"1.2.3.-1", false},         {"", false},          {"99999999999.1.1.1", false},
        {"4294967297.1.1.1", false},  // would wrap to 1 if read modulo 2^32
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(NetworkCalculator::isValidIPAddress(text), valid) << '"' << text << '"';
    EXPECT_EQ(NetworkCalculator::binaryToIP(bits("1.2.3.x")), "1.2.3.0");
    EXPECT_FALSE(NetworkCalculator::ipToBinary("1.2.3.256").has_value());
}

TEST(NetworkCalculator, BitPrimitives) {
    EXPECT_EQ(NetworkCalculator::print01(0), "00000000");
    EXPECT_EQ(NetworkCalculator::print01(5), "00000101");
    EXPECT_EQ(NetworkCalculator::print01(255), "11111111");
    BitArray b = bits("128.0.0.1");
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[31], 1);
    EXPECT_EQ(NetworkCalculator::binaryToIP(bits("172.16.254.3")), "172.16.254.3");
    EXPECT_EQ(
        NetworkCalculator::binaryToIP(NetworkCalculator::subnetToWildCard(bits("255.255.240.0"))),
        "0.0.15.255");

    EXPECT_EQ(NetworkCalculator::increaseBit(bits("10.0.0.255")), "10.0.1.0");
    EXPECT_EQ(NetworkCalculator::increaseBit(bits("10.255.255.255")), "11.0.0.0");
    // The first bit never changes: the carry out of the second is lost.
    EXPECT_EQ(NetworkCalculator::increaseBit(bits("127.255.255.255")), "0.0.0.0");
    EXPECT_EQ(NetworkCalculator::increaseBit(bits("255.255.255.255")), "128.0.0.0");

    EXPECT_EQ(NetworkCalculator::binaryToIP(NetworkCalculator::firstIPToPingForIPAddressSubnetMask(
                  bits("192.168.7.77"), bits("255.255.255.0"))),
              "192.168.7.1");
    EXPECT_EQ(NetworkCalculator::binaryToIP(NetworkCalculator::lastIPToPingForIPAddressSubnetMask(
                  bits("192.168.7.77"), bits("255.255.255.0"))),
              "192.168.7.254");
    EXPECT_TRUE(NetworkCalculator::isEqualBinary(bits("1.2.3.4"), bits("1.2.3.4")));
    EXPECT_FALSE(NetworkCalculator::isEqualBinary(bits("1.2.3.4"), bits("1.2.3.5")));
}
