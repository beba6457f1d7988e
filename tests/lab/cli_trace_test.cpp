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

// " 2  198.51.100.6  0.123 ms  0.101 ms  0.099 ms  0.098 ms  0.097 ms"
std::regex answered(int hop, const std::string& address) {
    return std::regex("^ ?" + std::to_string(hop) + "  " + escaped(address) +
                      "(  [0-9]+\\.[0-9]{3} ms){5}$");
}

std::regex silent(int hop) {
    return std::regex("^ ?" + std::to_string(hop) + "  \\*(  \\*){5}$");
}

}  // namespace

TEST(TraceCommandLab, OneLinePerHopUpToTheDestination) {
    CommandRun run = halvaneTrace(halvane::lab::host("inet"));
    EXPECT_EQ(run.status, 0) << run.output;
    auto out = lines(run.output);
    ASSERT_EQ(out.size(), 5u) << run.output;
    EXPECT_EQ(out[0], "traceroute to " + halvane::lab::host("inet") + " (" +
                          halvane::lab::ipv4("inet") + "), 30 hops max");
    const std::string path[] = {halvane::lab::ipv4("router"), halvane::lab::ipv4("t1"),
                                halvane::lab::ipv4("t2"), halvane::lab::ipv4("inet")};
    for (int hop = 1; hop <= 4; ++hop)
        EXPECT_TRUE(std::regex_match(out[hop], answered(hop, path[hop - 1]))) << out[hop];
}

TEST(TraceCommandLab, SilentHopsAndATraceThatDoesNotArrive) {
    CommandRun behind = halvaneTrace("-w 0.2 " + halvane::lab::ipv4("behind"));
    EXPECT_EQ(behind.status, 0) << behind.output;
    auto out = lines(behind.output);
    ASSERT_EQ(out.size(), 5u) << behind.output;
    EXPECT_TRUE(std::regex_match(out[3], silent(3))) << out[3];
    EXPECT_TRUE(std::regex_match(out[4], answered(4, halvane::lab::ipv4("behind")))) << out[4];

    CommandRun toVoid = halvaneTrace("-w 0.1 -m 6 " + halvane::lab::ipv4("void"));
    EXPECT_EQ(toVoid.status, 1) << toVoid.output;
    out = lines(toVoid.output);
    ASSERT_EQ(out.size(), 7u) << toVoid.output;
    EXPECT_TRUE(std::regex_match(out[4], answered(4, halvane::lab::ipv4("t3")))) << out[4];
    EXPECT_TRUE(std::regex_match(out[6], silent(6))) << out[6];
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
        CommandRun run = halvaneTrace(halvane::lab::ipv4(node));
        EXPECT_EQ(run.status, 1) << run.output;  // the host did not answer
        auto out = lines(run.output);
        ASSERT_EQ(out.size(), 3u) << run.output;
        EXPECT_TRUE(std::regex_match(out[1], answered(1, halvane::lab::ipv4("router")))) << out[1];
        const std::regex hop("^ 2  " + escaped(halvane::lab::ipv4("router")) +
                             "(  [0-9]+\\.[0-9]{3} ms " + marker + "){5}$");
        EXPECT_TRUE(std::regex_match(out[2], hop)) << out[2];
    }
}
