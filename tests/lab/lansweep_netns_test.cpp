// Interface facts and neighbour look-ups against real kernel tables, in namespaces of our own:
//   phone  <wifi> 10.231.0.1/24  ==veth==  lan <p> 10.231.0.2/24 (MAC 02:00:00:00:01:02)
//          <other> 10.231.1.1/24 ==veth==  lan <q> 10.231.1.2/24
// The phone's default routes point at lan (metric 100 over wifi, 200 over other); two unreachable
// halves of the address space make sure nothing else is reachable from it, so reverse look-ups
// fail at once instead of leaving the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/lansweep/detail/route_table.hpp"
#include "tests/support/netns.hpp"

using namespace halvane;
using halvane::test::Netns;
using halvane::test::NetnsScope;

namespace {

class LanSweepNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!Netns::available())
            return;
        wifi_ = test::interfaceName("w");
        other_ = test::interfaceName("o");
        phone_ = std::make_unique<Netns>("phone");
        lan_ = std::make_unique<Netns>("lan");
        const std::string p = test::interfaceName("p");
        const std::string q = test::interfaceName("q");
        const std::string lan = lan_->name();
        ready_ = phone_->ok() && lan_->ok() &&
                 phone_->ip("link add " + wifi_ + " type veth peer name " + p + " netns " + lan) &&
                 phone_->ip("link add " + other_ + " type veth peer name " + q + " netns " + lan) &&
                 lan_->ip("link set " + p + " address 02:00:00:00:01:02") &&
                 phone_->ip("addr add 10.231.0.1/24 dev " + wifi_) &&
                 phone_->ip("addr add 10.231.1.1/24 dev " + other_) &&
                 lan_->ip("addr add 10.231.0.2/24 dev " + p) &&
                 lan_->ip("addr add 10.231.1.2/24 dev " + q) &&
                 phone_->ip("link set " + wifi_ + " up") &&
                 phone_->ip("link set " + other_ + " up") && lan_->ip("link set " + p + " up") &&
                 lan_->ip("link set " + q + " up") &&
                 phone_->ip("route add unreachable 0.0.0.0/1") &&
                 phone_->ip("route add unreachable 128.0.0.0/1") &&
                 phone_->ip("route add default via 10.231.0.2 dev " + wifi_ + " metric 100") &&
                 phone_->ip("route add default via 10.231.1.2 dev " + other_ + " metric 200") &&
                 phone_->ip("neigh add 10.231.0.9 lladdr 02:aa:bb:cc:dd:ee dev " + wifi_ +
                            " nud permanent") &&
                 phone_->ip("neigh add 10.231.0.10 dev " + wifi_ + " nud incomplete") &&
                 phone_->ip("neigh add 10.231.0.11 dev " + wifi_ + " nud failed") &&
                 phone_->ip("neigh add 10.231.0.20 lladdr 02:11:22:33:44:55 dev " + other_ +
                            " nud permanent") &&
                 // A real ARP exchange over the veth pair: a reachable entry for lan.
                 phone_->exec("ping -c 1 -W 2 10.231.0.2");
    }
    static void TearDownTestSuite() {
        phone_.reset();
        lan_.reset();
    }

    void SetUp() override {
        if (!Netns::available())
            GTEST_SKIP() << "needs root to create network namespaces";
        ASSERT_TRUE(ready_) << "could not build the namespaces";
    }

    static inline std::unique_ptr<Netns> phone_;
    static inline std::unique_ptr<Netns> lan_;
    static inline std::string wifi_;
    static inline std::string other_;
    static inline bool ready_ = false;
};

}  // namespace

TEST_F(LanSweepNetns, WifiInterfaceIsTheDefaultRoutesUnlessOneIsNamed) {
    {
        NetnsScope inside(phone_->name());
        ASSERT_TRUE(inside.entered());
        auto route = RouteTable::ipv4DefaultRoute();
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(route->gateway, "10.231.0.2");
        EXPECT_EQ(route->priority, 100u);
        EXPECT_EQ(LANProperties::wifiInterface(""), wifi_);
        EXPECT_EQ(LANProperties::wifiInterface(other_), other_);
    }
    NetnsScope inside(lan_->name());
    ASSERT_TRUE(inside.entered());
    EXPECT_FALSE(RouteTable::defaultRouteInterface().has_value());
    EXPECT_FALSE(LANProperties::wifiInterface("").has_value());
    EXPECT_FALSE(LANProperties::localIPAddress("").has_value());
}

TEST_F(LanSweepNetns, LocalDeviceOnTheDefaultRouteInterface) {
    NetnsScope inside(phone_->name());
    ASSERT_TRUE(inside.entered());
    auto device = LANProperties::localIPAddress("");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->ipAddress, "10.231.0.1");
    EXPECT_EQ(device->subnetMask, "255.255.255.0");
    EXPECT_FALSE(device->hostname.has_value());  // no name service reachable from here
    EXPECT_TRUE(device->isLocalDevice);
    auto hosts = LANProperties::getAllHostsForIPAndSubnet(device->ipAddress, *device->subnetMask);
    ASSERT_TRUE(hosts.has_value());
    EXPECT_EQ(hosts->size(), 254u);
}

TEST_F(LanSweepNetns, MacAddressesFromTheNeighbourTableOfTheWifiInterface) {
    NetnsScope inside(phone_->name());
    ASSERT_TRUE(inside.entered());
    struct Case {
        const char* ip;
        std::optional<std::string> mac;
    };
    const std::vector<Case> onWifi = {
        {"10.231.0.2", "02:00:00:00:01:02"},  // learnt by ARP
        {"10.231.0.9", "02:aa:bb:cc:dd:ee"},  // permanent
        {"10.231.0.10", std::nullopt},        // incomplete
        {"10.231.0.11", std::nullopt},        // failed
        {"10.231.0.20", std::nullopt},        // only behind the other interface
        {"10.231.0.77", std::nullopt},        // unknown
        {"not an address", std::nullopt},
    };
    for (const auto& c : onWifi)
        EXPECT_EQ(MacFinder::ip2mac(c.ip, ""), c.mac) << c.ip;

    EXPECT_EQ(MacFinder::ip2mac("10.231.0.20", other_), "02:11:22:33:44:55");
    EXPECT_EQ(MacFinder::ip2mac("10.231.0.9", other_), std::nullopt);
    EXPECT_EQ(MacFinder::ip2mac("10.231.0.9", "hvlan-none0"), std::nullopt);
}
