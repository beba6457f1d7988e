// `halvane sweep` of a range beyond routers, from the phone's namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/lab/lab_env.hpp"
#include "tests/support/shell.hpp"

namespace {

halvane::test::ShellRun halvaneSweep(const std::string& arguments) {
    // `timeout` bounds a run that hangs (its status 124 fails the test).
    return halvane::test::runShell("timeout 60 " + halvane::test::halvaneCommand() + " sweep " +
                                   arguments + " 2>/dev/null");
}

}  // namespace

TEST(SweepCommandLab, ARoutedRangeListsEveryHostThatAnswersWithoutAMac) {
    // 198.51.100.16/28 lies beyond the router: inet behind t1 and t2, behind behind t1 and
    // quiet, the routers' own ends of those links, and void, which drops echo.
    halvane::test::ShellRun run = halvaneSweep("-q --json -W 0.5 198.51.100.16/28");
    ASSERT_EQ(run.status, 0) << run.output;
    auto document = nlohmann::json::parse(run.output);
    EXPECT_EQ(document["completed"], true);
    std::set<std::string> listed;
    for (const auto& device : document["devices"]) {
        const std::string address = device["address"];
        listed.insert(address);
        SCOPED_TRACE(address);
        // Beyond the link there is no MAC address, so no vendor either: null, not "N/A".
        EXPECT_TRUE(device["mac"].is_null());
        EXPECT_TRUE(device["vendor"].is_null());
    }
    EXPECT_TRUE(listed.contains(halvane::lab::ipv4("inet"))) << run.output;
    EXPECT_TRUE(listed.contains(halvane::lab::ipv4("behind"))) << run.output;
    EXPECT_FALSE(listed.contains(halvane::lab::ipv4("void"))) << run.output;
    // This device is not in the range, so not in the list.
    EXPECT_FALSE(listed.contains(halvane::lab::ipv4("phone"))) << run.output;
}

TEST(SweepCommandLab, OnTheLinkDevicesKeepTheirMacAndThisDeviceIsListedInItsRange) {
    const std::string phone = halvane::lab::ipv4("phone");
    const std::string range = phone.substr(0, phone.rfind('.')) + ".0/27";
    halvane::test::ShellRun run = halvaneSweep("-q --json -W 0.5 " + range);
    ASSERT_EQ(run.status, 0) << run.output;
    auto document = nlohmann::json::parse(run.output);
    bool sawLive = false, sawPhone = false;
    for (const auto& device : document["devices"]) {
        if (device["address"] == halvane::lab::ipv4("live")) {
            sawLive = true;
            EXPECT_TRUE(device["mac"].is_string()) << device.dump();
        }
        if (device["address"] == phone)
            sawPhone = true;
    }
    EXPECT_TRUE(sawLive) << run.output;
    EXPECT_TRUE(sawPhone) << run.output;
}
