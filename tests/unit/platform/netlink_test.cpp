#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/lansweep/detail/route_table.hpp"
#include "halvane/platform/detail/netlink.hpp"

using namespace halvane;

namespace {

// Answers of the kernel recorded in a test namespace (veth hvrec0 = index 2, 10.231.0.1/24;
// hvrec2 = index 3, 10.231.1.1/24), one receive buffer per file beside this test.
// netlink_route_dump.bin, `ip route show table all`, IPv4 only, in this order:
//   0 default via 10.231.0.2 dev hvrec0 table 100; 1 unreachable default metric 10;
//   2 multipath default metric 20 (hvrec2 first); 3 default via 10.231.1.2 dev hvrec2 metric 50;
//   4 default via 10.231.0.2 dev hvrec0 metric 100; 5 10.231.0.0/24 dev hvrec0;
//   6 10.231.1.0/24 dev hvrec2; 7-13 the local table.
// netlink_neighbour_dump.bin, `ip neigh`, in this order:
//   0 10.231.0.2 dev hvrec0 lladdr 02:00:00:00:01:02 REACHABLE
//   1 10.231.0.10 dev hvrec0 INCOMPLETE
//   2 10.231.0.12 dev hvrec0 lladdr 00:00:00:00:00:00 PERMANENT
//   3 10.231.0.9 dev hvrec0 lladdr 02:aa:bb:cc:dd:ee PERMANENT
//   4 0.0.0.0 dev lo NOARP
//   5 10.231.0.9 dev hvrec2 lladdr 02:11:22:33:44:55 PERMANENT
//   6 10.231.0.11 dev hvrec0 FAILED
std::vector<std::uint8_t> recorded(const std::string& name) {
    std::ifstream file(std::string(HALVANE_NETLINK_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::vector<std::uint8_t>& routeDump() {
    static const auto bytes = recorded("netlink_route_dump.bin");
    return bytes;
}

const std::vector<std::uint8_t>& neighbourDump() {
    static const auto bytes = recorded("netlink_neighbour_dump.bin");
    return bytes;
}

std::vector<netlink::MessageView> split(netlink::Bytes bytes) {
    auto views = netlink::splitMessages(bytes);
    EXPECT_TRUE(views.has_value());
    return views.value_or(std::vector<netlink::MessageView>{});
}

std::vector<std::uint8_t> copyOf(netlink::Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(RouteTable, DefaultRouteIsTheLowestPriorityUnicastInTheMainTable) {
    const auto all = split(routeDump());
    ASSERT_EQ(all.size(), 14u);
    // 0: table 100, 1: unreachable metric 10, 2: multipath metric 20, 3: metric 50, 4: metric 100.
    struct Case {
        std::vector<std::size_t> messages;
        std::optional<DefaultRoute> expected;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, DefaultRoute{3, "10.231.1.2", 20}},
        {{0, 1, 3, 4, 5, 6}, DefaultRoute{3, "10.231.1.2", 50}},
        {{4, 3}, DefaultRoute{3, "10.231.1.2", 50}},
        {{0, 1, 4}, DefaultRoute{2, "10.231.0.2", 100}},
        {{0, 1, 5, 6, 7, 8}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<netlink::MessageView> dump;
        std::string label;
        for (auto i : c.messages) {
            dump.push_back(all[i]);
            label += std::to_string(i) + " ";
        }
        SCOPED_TRACE("messages " + label);
        auto route = RouteTable::defaultRoute(dump);
        ASSERT_EQ(route.has_value(), c.expected.has_value());
        if (!route)
            continue;
        EXPECT_EQ(route->interfaceIndex, c.expected->interfaceIndex);
        EXPECT_EQ(route->gateway, c.expected->gateway);
        EXPECT_EQ(route->priority, c.expected->priority);
    }
    // The router of the scanned interface: the best default route through it, not the best of
    // all.
    std::vector<netlink::MessageView> first(all.begin(), all.begin() + 8);
    auto viaTwo = RouteTable::defaultRoute(first, 2);
    ASSERT_TRUE(viaTwo.has_value());
    EXPECT_EQ(viaTwo->interfaceIndex, 2);
    EXPECT_EQ(viaTwo->gateway, "10.231.0.2");
    EXPECT_FALSE(RouteTable::defaultRoute(first, 9).has_value());
}

TEST(MacFinder, ReadsOnlyCompleteEntriesOnTheAskedInterface) {
    const auto dump = split(neighbourDump());
    ASSERT_EQ(dump.size(), 7u);
    struct Case {
        std::array<std::uint8_t, 4> address;
        int interfaceIndex;
        std::optional<std::string> mac;
    };
    const std::vector<Case> cases = {
        {{10, 231, 0, 2}, 2, "02:00:00:00:01:02"},  // reachable
        {{10, 231, 0, 2}, 3, std::nullopt},         // known, but on another interface
        {{10, 231, 0, 9}, 2, "02:aa:bb:cc:dd:ee"},  // permanent
        {{10, 231, 0, 9}, 3, "02:11:22:33:44:55"},  // the same address behind hvrec2
        {{10, 231, 0, 9}, 0, "02:aa:bb:cc:dd:ee"},  // any interface: the first entry
        {{10, 231, 0, 10}, 2, std::nullopt},        // incomplete
        {{10, 231, 0, 11}, 2, std::nullopt},        // failed
        {{10, 231, 0, 12}, 2, std::nullopt},        // all-zero address
        {{10, 231, 0, 99}, 0, std::nullopt},        // not in the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("10.231.0." + std::to_string(c.address[3]) + " if " +
                     std::to_string(c.interfaceIndex));
        EXPECT_EQ(MacFinder::macFromNeighbours(dump, c.address, c.interfaceIndex), c.mac);
    }

    auto loopback = MacFinder::parseNeighbour(dump[4]);
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(loopback->interfaceIndex, 1);
    EXPECT_EQ(loopback->state, 0x40);  // NOARP
    EXPECT_EQ(loopback->address, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(MacFinder, NeighbourStatesOnTheAskedInterface) {
    const auto dump = split(neighbourDump());
    struct Case {
        std::array<std::uint8_t, 4> address;
        int interfaceIndex;
        std::optional<std::uint16_t> state;
    };
    const std::vector<Case> cases = {
        {{10, 231, 0, 2}, 2, 0x02},          // reachable
        {{10, 231, 0, 2}, 3, std::nullopt},  // known, but on another interface
        {{10, 231, 0, 9}, 0, 0x80},          // permanent
        {{10, 231, 0, 10}, 2, 0x01},         // incomplete: still asking
        {{10, 231, 0, 11}, 2, 0x20},         // failed: nobody answered
        {{10, 231, 0, 99}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("10.231.0." + std::to_string(c.address[3]) + " if " +
                     std::to_string(c.interfaceIndex));
        EXPECT_EQ(MacFinder::stateFromNeighbours(dump, c.address, c.interfaceIndex), c.state);
    }
}

TEST(Netlink, BrokenBuffersAreRefusedNotOverread) {
    const auto good = copyOf(neighbourDump());
    // Cut at every offset: whole messages survive, a cut one refuses the buffer.
    std::vector<std::size_t> boundaries{0};
    for (const auto& view : split(good))
        boundaries.push_back(boundaries.back() + 16 + view.payload.size());
    for (std::size_t cut = 1; cut < good.size(); ++cut) {
        auto views = netlink::splitMessages(netlink::Bytes(good.data(), cut));
        bool atBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        ASSERT_EQ(views.has_value(), atBoundary) << "cut at " << cut;
    }

    struct Patch {
        std::size_t offset;
        std::uint8_t value;
        const char* what;
    };
    // The first message: header 0..15, ndmsg 16..27, NDA_DST at 28, NDA_LLADDR at 36.
    const std::vector<Patch> messagePatches = {
        {0, 0x08, "message length below the header"},
        {0, 0xff, "message length past the buffer"},
    };
    for (const auto& p : messagePatches) {
        auto bad = good;
        bad[p.offset] = p.value;
        EXPECT_FALSE(netlink::splitMessages(bad).has_value()) << p.what;
    }
    const std::vector<Patch> attributePatches = {
        {28, 0x02, "attribute length below its header"},
        {28, 0x70, "attribute length past the message"},
    };
    for (const auto& p : attributePatches) {
        auto bad = copyOf(netlink::Bytes(good.data(), 76));
        bad[p.offset] = p.value;
        auto view = netlink::parseMessage(bad);
        ASSERT_TRUE(view.has_value());
        EXPECT_FALSE(MacFinder::parseNeighbour(*view).has_value()) << p.what;
    }
    // A message too short for its family header.
    auto shortMessage = copyOf(netlink::Bytes(good.data(), 20));
    shortMessage[0] = 20;
    auto view = netlink::parseMessage(shortMessage);
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(MacFinder::parseNeighbour(*view).has_value());
    EXPECT_FALSE(RouteTable::defaultRoute({*view}).has_value());
}
