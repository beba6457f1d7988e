// `halvane trace` as people run it, from the phone's namespace.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab_env.hpp"
#include "tests/support/shell.hpp"

namespace {

using CommandRun = halvane::test::ShellRun;

CommandRun halvaneTrace(const std::string& arguments) {
    // `timeout` bounds a run that hangs (its status 124 fails the test).
    return halvane::test::runShell("timeout 60 " + halvane::test::halvaneCommand() + " trace " +
                                   arguments + " 2>&1");
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string escaped(const std::string& address) {
    return std::regex_replace(address, std::regex("\\."), "\\.");
}

// " 2  198.51.100.6  0.123 ms  0.101 ms  0.099 ms", or with the hop's name
// " 2  t1.home.arpa (198.51.100.6)  ..."; three probes a hop unless told.
std::regex answered(int hop, const std::string& address, int probes = 3) {
    return std::regex("^ ?" + std::to_string(hop) + "  (" + escaped(address) + "|\\S+ \\(" +
                      escaped(address) + "\\))(  [0-9]+\\.[0-9]{3} ms){" + std::to_string(probes) +
                      "}$");
}

// " 3  *  *  *": one star per probe, as traceroute prints a hop nobody answered for.
std::regex silent(int hop, int probes = 3) {
    return std::regex("^ ?" + std::to_string(hop) + "  \\*(  \\*){" + std::to_string(probes - 1) +
                      "}$");
}

// An address on the phone's link that nobody holds: its ARP look-up fails.
std::string unheldOnLink() {
    const std::string phone = halvane::lab::ipv4("phone");
    return phone.substr(0, phone.rfind('.')) + ".99";
}

}  // namespace

TEST(TraceCommandLab, OneLinePerHopUpToTheDestination) {
    CommandRun run = halvaneTrace(halvane::lab::host("inet"));
    EXPECT_EQ(run.status, 0) << run.output;
    auto out = lines(run.output);
    ASSERT_EQ(out.size(), 6u) << run.output;
    EXPECT_EQ(out[5], "reached " + halvane::lab::ipv4("inet") + " at hop 4");
    EXPECT_EQ(out[0], "traceroute to " + halvane::lab::host("inet") + " (" +
                          halvane::lab::ipv4("inet") + "), 30 hops max");
    const std::string path[] = {halvane::lab::ipv4("router"), halvane::lab::ipv4("t1"),
                                halvane::lab::ipv4("t2"), halvane::lab::ipv4("inet")};
    for (int hop = 1; hop <= 4; ++hop)
        EXPECT_TRUE(std::regex_match(out[hop], answered(hop, path[hop - 1]))) << out[hop];
}

TEST(TraceCommandLab, SilentHopsAndATraceThatDoesNotArrive) {
    CommandRun behind = halvaneTrace("-n -w 0.2 " + halvane::lab::ipv4("behind"));
    EXPECT_EQ(behind.status, 0) << behind.output;
    auto out = lines(behind.output);
    ASSERT_EQ(out.size(), 6u) << behind.output;
    EXPECT_TRUE(std::regex_match(out[3], silent(3))) << out[3];
    EXPECT_TRUE(std::regex_match(out[4], answered(4, halvane::lab::ipv4("behind")))) << out[4];

    CommandRun toVoid = halvaneTrace("-n -q 5 -w 0.1 -m 6 " + halvane::lab::ipv4("void"));
    EXPECT_EQ(toVoid.status, 1) << toVoid.output;
    out = lines(toVoid.output);
    ASSERT_EQ(out.size(), 8u) << toVoid.output;
    EXPECT_TRUE(std::regex_match(out[4], answered(4, halvane::lab::ipv4("t3"), 5))) << out[4];
    EXPECT_TRUE(std::regex_match(out[6], silent(6, 5))) << out[6];
    EXPECT_EQ(out[7], "no answer from " + halvane::lab::ipv4("void") + " within 6 hops");
}

TEST(TraceCommandLab, ANameThatDoesNotResolveIsOneLineError) {
    const std::string name = halvane::lab::value("UNRESOLVABLE_HOST");
    CommandRun run = halvaneTrace(name);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output,
              "halvane trace: " + name + ": name does not resolve to an IPv4 address\n");
}

TEST(TraceCommandLab, AnUnreachableAnswerEndsTheTraceWithTraceroutesMarker) {
    const std::pair<std::string, std::string> rows[] = {{"netunreach", "!N"},
                                                        {"unreachable", "!H"}};
    for (const auto& [node, marker] : rows) {
        SCOPED_TRACE(node);
        CommandRun run = halvaneTrace("-n " + halvane::lab::ipv4(node));
        EXPECT_EQ(run.status, 1) << run.output;  // the host did not answer
        auto out = lines(run.output);
        ASSERT_EQ(out.size(), 4u) << run.output;
        EXPECT_TRUE(std::regex_match(out[1], answered(1, halvane::lab::ipv4("router")))) << out[1];
        const std::regex hop("^ 2  " + escaped(halvane::lab::ipv4("router")) +
                             "(  [0-9]+\\.[0-9]{3} ms " + marker + "){3}$");
        EXPECT_TRUE(std::regex_match(out[2], hop)) << out[2];
        EXPECT_EQ(out[3], "hop 2 (" + halvane::lab::ipv4("router") +
                              ") answered destination unreachable " + marker);
    }
}

TEST(TraceCommandLab, NoRouteAndAMissingInterfaceStopBeforeTheFirstProbe) {
    const std::string target = halvane::lab::ipv4("noroute");
    CommandRun noRoute = halvaneTrace("-n " + target);
    EXPECT_EQ(noRoute.status, 2) << noRoute.output;
    EXPECT_EQ(noRoute.output.rfind("halvane trace: " + target + ": ", 0), 0u) << noRoute.output;
    EXPECT_EQ(lines(noRoute.output).size(), 1u) << noRoute.output;

    CommandRun missing = halvaneTrace("--interface wlan9 " + halvane::lab::ipv4("inet"));
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_EQ(missing.output, "halvane trace: --interface wlan9: no such network interface\n");
}

TEST(TraceCommandLab, TheInterfaceIsHonouredAndCtrlCSaysSo) {
    // The phone's link: bound to it, the trace goes as before.
    CommandRun bound = halvaneTrace("-n -q 1 --interface eth0 " + halvane::lab::ipv4("inet"));
    EXPECT_EQ(bound.status, 0) << bound.output;
    EXPECT_EQ(lines(bound.output).back(), "reached " + halvane::lab::ipv4("inet") + " at hop 4");

    CommandRun stopped = halvane::test::runShell(
        "timeout --preserve-status -s INT 1.5 " + halvane::test::halvaneCommand() +
        " trace -n -w 1 " + halvane::lab::ipv4("void") + " 2>&1");
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_EQ(lines(stopped.output).back(), "interrupted");
}

TEST(TraceCommandLab, ASilentHopGetsOneStarPerProbeAndIsNotWaitedForOnceAFartherHopAnswered) {
    // Hop 3 never answers; hop 4 does. Waiting out the 5 s default for hop 3 would overrun the
    // 4 s the run is given here.
    CommandRun run =
        halvane::test::runShell("timeout 4 " + halvane::test::halvaneCommand() + " trace -n -q 3 " +
                                halvane::lab::ipv4("behind") + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    auto out = lines(run.output);
    ASSERT_EQ(out.size(), 6u) << run.output;
    EXPECT_TRUE(std::regex_match(out[3], silent(3))) << out[3];
    EXPECT_TRUE(std::regex_match(out[4], answered(4, halvane::lab::ipv4("behind")))) << out[4];
    EXPECT_EQ(out[5], "reached " + halvane::lab::ipv4("behind") + " at hop 4");
}

TEST(TraceCommandLab, AnAddressOnTheLinkThatNobodyHoldsEndsAtHopOneWithThisDevicesH) {
    // As traceroute -I: the kernel's own "host unreachable" once ARP gave up (about 3 s).
    const std::string target = unheldOnLink();
    CommandRun run = halvaneTrace("-n -q 3 " + target);
    EXPECT_EQ(run.status, 1) << run.output;
    auto out = lines(run.output);
    ASSERT_EQ(out.size(), 3u) << run.output;
    const std::string phone = halvane::lab::ipv4("phone");
    EXPECT_TRUE(std::regex_match(
        out[1], std::regex("^ 1  " + escaped(phone) + "(  [0-9]+\\.[0-9]{3} ms !H){3}$")))
        << out[1];
    EXPECT_EQ(out[2], "hop 1 (" + phone + ") answered destination unreachable !H");
}
