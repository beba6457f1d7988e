#include "halvane/lansweep/detail/lan_properties.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace halvane;

// Loopback in the Wi-Fi role keeps every reverse look-up in /etc/hosts: nothing leaves the machine.
TEST(LANProperties, LocalDeviceFromTheWifiInterface) {
    EXPECT_EQ(LANProperties::wifiInterface("lo"), "lo");
    auto device = LANProperties::localIPAddress("lo");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->ipAddress, "127.0.0.1");
    EXPECT_EQ(device->subnetMask, "255.0.0.0");
    EXPECT_EQ(device->hostname, "localhost");
    EXPECT_TRUE(device->isLocalDevice);
    EXPECT_FALSE(device->macAddress.has_value());
    EXPECT_EQ(device->brand(), "");
    EXPECT_EQ(LANProperties::fetchSSIDInfo("lo"), "No WiFi Available");
}

TEST(LANProperties, NoLocalDeviceWithoutAnIPv4AddressOnTheInterface) {
    EXPECT_FALSE(LANProperties::localIPAddress("hvlan-none0").has_value());
    EXPECT_EQ(LANProperties::fetchSSIDInfo("hvlan-none0"), "No WiFi Available");
}

TEST(LANProperties, ReverseNamesOnlyForNumericAddresses) {
    EXPECT_EQ(LANProperties::getHostFromIPAddress("127.0.0.1"), "localhost");
    for (const char* text : {"localhost", "", "1.2.3.x", "127.0.0"})
        EXPECT_FALSE(LANProperties::getHostFromIPAddress(text).has_value()) << '"' << text << '"';
    auto hosts = LANProperties::getAllHostsForIPAndSubnet("10.0.0.5", "255.255.255.252");
    EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
}

TEST(MMDevice, IdentityIsTheAddress) {
    MMDevice a;
    a.ipAddress = "10.0.0.2";
    a.macAddress = "02:00:00:00:00:01";
    MMDevice b;
    b.ipAddress = "10.0.0.2";
    b.setBrand("Acme");
    MMDevice c;
    c.ipAddress = "10.0.0.3";
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::unordered_set<MMDevice> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_EQ(a.macAddressLabel(), "02:00:00:00:00:01");
    EXPECT_EQ(c.macAddressLabel(), "N/A");
    EXPECT_EQ(a.brand(), "");
    EXPECT_EQ(b.brand(), "Acme");
    b.setBrand(std::nullopt);
    EXPECT_EQ(b.brand(), "");
}
