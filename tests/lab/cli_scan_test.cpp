// `halvane scan` and `halvane sweep` from the phone's namespace: what they check before any step.
// (The scan's Ctrl-C and its failed submissions are tested against the lab's backend script in
// tests/unit/cli/scan_command_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell.hpp"

TEST(ScanCommandLab, AMissingInterfaceIsOneLineBeforeAnyStep) {
    struct Case {
        const char* command;
        const char* arguments;
    };
    // Nothing may be sent, so the backend address does not matter.
    const Case cases[] = {
        {"scan", "--env http://127.0.0.1:9 --api-key lab-api-key --interface wlan9"},
        {"sweep", "--interface wlan9"},
        {"mdns", "--interface wlan9"},
        {"ssdp", "--interface wlan9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto run = halvane::test::runShell("timeout 20 " + halvane::test::halvaneCommand() + " " +
                                           c.command + " " + c.arguments + " 2>&1");
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output, std::string("halvane ") + c.command +
                                  ": --interface wlan9: no such network interface\n");
    }
}
