// `halvane ping` as people run it, from the phone's namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/lab/lab_env.hpp"
#include "tests/support/shell.hpp"

namespace {

using Outcome = halvane::test::ShellRun;

// Runs `prefix halvane arguments`; `timeout` bounds a run that hangs (its status 124 fails).
Outcome runCommand(const std::string& arguments, const std::string& prefix = "") {
    return halvane::test::runShell(prefix + " timeout 20 " + halvane::test::halvaneCommand() + " " +
                                   arguments + " 2>&1");
}

int count(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                          std::sregex_iterator()));
}

}  // namespace

TEST(PingCommandLab, RepliesOneLinePerReplyAndASummary) {
    Outcome run = runCommand("ping -4 -c 3 -i 0.2 " + halvane::lab::host("delayed"));
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string address = halvane::lab::ipv4("delayed");
    // Given by name: who answered shows as "delayed (10.77.0.22)", as iputils shows it.
    std::regex reply("64 bytes from delayed \\(" +
                     std::regex_replace(address, std::regex("\\."), "\\.") +
                     "\\): icmp_seq=([0-9]+) ttl=64 time=([0-9.]+) ms");
    EXPECT_EQ(count(run.output, reply), 3) << run.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m, reply));
    EXPECT_EQ(m[1], "1");  // numbered from 1, as iputils does
    EXPECT_GE(std::stod(m[2]), halvane::lab::number("DELAYED_DELAY_MS"));
    EXPECT_NE(run.output.find("3 packets transmitted, 3 received, 0% packet loss"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("rtt min/avg/max"), std::string::npos);
}

TEST(PingCommandLab, IPv6AndSilentHosts) {
    Outcome v6 = runCommand("ping -6 -c 1 " + halvane::lab::host("live"));
    EXPECT_EQ(v6.status, 0) << v6.output;
    EXPECT_NE(v6.output.find("64 bytes from live (" + halvane::lab::ipv6("live") + ")"),
              std::string::npos)
        << v6.output;
    Outcome silent = runCommand("ping -c 2 -i 0.2 -W 0.5 " + halvane::lab::host("silent"));
    EXPECT_EQ(silent.status, 1) << silent.output;
    EXPECT_NE(silent.output.find("2 packets transmitted, 0 received, 100% packet loss"),
              std::string::npos)
        << silent.output;
}

TEST(PingCommandLab, UnresolvableHostAndWrongFamilyAreOneLineErrors) {
    Outcome nowhere = runCommand("ping -c 1 " + halvane::lab::value("UNRESOLVABLE_HOST"));
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_EQ(nowhere.output, "halvane ping: " + halvane::lab::value("UNRESOLVABLE_HOST") +
                                  ": name does not resolve\n");
    Outcome v6only = runCommand("ping -4 -c 1 " + halvane::lab::host("v6only"));
    EXPECT_EQ(v6only.status, 2);
    EXPECT_EQ(v6only.output, "halvane ping: " + halvane::lab::host("v6only") +
                                 ": no address of the requested family\n");
}

TEST(PingCommandLab, WithoutAnyICMPSocketItSaysWhy) {
    if (halvane::lab::pingSocketsAllowed())
        GTEST_SKIP() << "ping sockets are allowed in this run";
    // Ping sockets are forbidden here; take CAP_NET_RAW away and nothing is left.
    Outcome run = runCommand("ping -c 1 " + halvane::lab::ipv4("live"),
                             "setpriv --bounding-set -net_raw --inh-caps -net_raw --");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("halvane ping: cannot open an ICMP socket: Operation not permitted"),
              std::string::npos)
        << run.output;
}

TEST(PingCommandLab, IcmpErrorsArePrintedAndCounted) {
    const std::pair<std::string, std::string> rows[] = {
        {"netunreach", "Destination Net Unreachable"},
        {"unreachable", "Destination Host Unreachable"},
    };
    for (const auto& [node, text] : rows) {
        SCOPED_TRACE(node);
        Outcome run = runCommand("ping -c 2 -i 0.2 -W 0.5 " + halvane::lab::ipv4(node));
        EXPECT_EQ(run.status, 1) << run.output;
        // The router said so, not the target.
        for (int seq : {1, 2}) {
            EXPECT_NE(run.output.find("From " + halvane::lab::ipv4("router") +
                                      " icmp_seq=" + std::to_string(seq) + " " + text + "\n"),
                      std::string::npos)
                << run.output;
        }
        EXPECT_NE(run.output.find("2 packets transmitted, 0 received, +2 errors, 100% packet loss"),
                  std::string::npos)
            << run.output;
    }
}

TEST(PingCommandLab, NoRouteIsOneLineBeforeAnyRequest) {
    // The phone's own routing table refuses it: no header, no "From TARGET", no statistics.
    const std::string target = halvane::lab::ipv4("noroute");
    Outcome run = runCommand("ping -c 3 " + target);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output.rfind("halvane ping: " + target + ": ", 0), 0u) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

TEST(PingCommandLab, CtrlCPrintsTheStatistics) {
    Outcome run = runCommand("ping -i 0.2 " + halvane::lab::ipv4("live"),
                             "timeout --preserve-status -s INT 1.5");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("--- " + halvane::lab::ipv4("live") + " ping statistics ---"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find(" 0 received"), std::string::npos) << run.output;
}

TEST(PingCommandLab, TheInterfaceIsHonoured) {
    const std::string live = halvane::lab::ipv4("live");
    Outcome bound = runCommand("ping -c 1 --interface eth0 " + live);
    EXPECT_EQ(bound.status, 0) << bound.output;
    // Bound to loopback, the request never reaches the LAN: no reply.
    Outcome loopback = runCommand("ping -c 1 -W 0.5 --interface lo " + live);
    EXPECT_EQ(loopback.status, 1) << loopback.output;
    EXPECT_NE(loopback.output.find("1 packets transmitted, 0 received"), std::string::npos)
        << loopback.output;
    Outcome missing = runCommand("ping -c 1 --interface wlan9 " + live);
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_EQ(missing.output, "halvane ping: --interface wlan9: no such network interface\n");
}

TEST(PingCommandLab, ANeighbourThatDoesNotAnswerArpIsDestinationHostUnreachable) {
    // Nobody holds this address on the phone's link: the kernel reports it after its ARP
    // attempts (about 3 s), from this device's own address, as iputils prints it.
    const std::string phone = halvane::lab::ipv4("phone");
    const std::string target = phone.substr(0, phone.rfind('.')) + ".99";
    // Without -W the wait after the last request is long enough for it, as with iputils.
    Outcome run = runCommand("ping -c 1 " + target);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("From " + phone + " icmp_seq=1 Destination Host Unreachable"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 packets transmitted, 0 received, +1 errors, 100% packet loss"),
              std::string::npos)
        << run.output;
}

TEST(PingCommandLab, SizeTtlInterfaceAndNames) {
    // -s: the reply carries the size asked for; -t 1 dies at the router; -I binds as ping -I.
    Outcome sized = runCommand("ping -c 1 -s 100 -I eth0 " + halvane::lab::ipv4("live"));
    EXPECT_EQ(sized.status, 0) << sized.output;
    EXPECT_NE(sized.output.find("PING " + halvane::lab::ipv4("live") + " (" +
                                halvane::lab::ipv4("live") + ") 100(128) bytes of data."),
              std::string::npos)
        << sized.output;
    EXPECT_NE(sized.output.find("108 bytes from " + halvane::lab::ipv4("live") + ": icmp_seq=1"),
              std::string::npos)
        << sized.output;
    Outcome dying = runCommand("ping -c 1 -t 1 -W 1 " + halvane::lab::ipv4("inet"));
    EXPECT_EQ(dying.status, 1) << dying.output;
    EXPECT_NE(dying.output.find("From " + halvane::lab::ipv4("router") +
                                " icmp_seq=1 Time to live exceeded"),
              std::string::npos)
        << dying.output;
    // A host given by name: who answered is named as iputils names it; -n keeps the address.
    const std::string address = halvane::lab::ipv4("live");
    Outcome named = runCommand("ping -4 -c 1 " + halvane::lab::host("live"));
    EXPECT_EQ(named.status, 0) << named.output;
    EXPECT_TRUE(std::regex_search(
        named.output,
        std::regex("64 bytes from \\S+ \\(" +
                   std::regex_replace(address, std::regex("\\."), "\\.") + "\\): icmp_seq=1")))
        << named.output;
    Outcome numeric = runCommand("ping -4 -n -c 1 " + halvane::lab::host("live"));
    EXPECT_NE(numeric.output.find("64 bytes from " + address + ": icmp_seq=1"), std::string::npos)
        << numeric.output;
}
