// The command line of every sub-command: arguments in, exit status and first line out. Each run
// has a network namespace of its own holding only loopback, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/child_process.hpp"
#include "tests/support/lab_backend.hpp"
#include "tests/support/ndt7_fixture.hpp"
#include "tests/support/ssdp_responder.hpp"
#include "tests/support/test_http_server.hpp"

using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// In a namespace of its own unless `loopbackPeers`: then on this machine's loopback, where the
// test's own responders listen.
CliRun runHalvane(const std::vector<std::string>& arguments, bool loopbackPeers = false,
                  std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {HALVANE_CLI_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv,
                       {.privateNetwork = !loopbackPeers, .environment = std::move(environment)});
    EXPECT_EQ(child.startError(), "");
    CliRun run;
    run.status = child.waitForExit(30s).value_or(-1);
    run.out = child.output();
    run.err = child.errorOutput();
    return run;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& a : arguments)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

TEST(CommandLine, ArgumentsGiveTheExitStatusAndFirstLine) {
    TempDir dir;
    const std::string missingDir = (dir.path() / "no/such/dir/record.json").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // The first line of standard error for status 2, of standard output otherwise; "*"
        // matches any text.
        std::string first;
    };
    const Case cases[] = {
        {{"--version"}, 0, "halvane 1.0"},
        {{}, 2, "halvane: A subcommand is required; see halvane --help"},
        {{"pnig", "-c", "1", "127.0.0.1"},
         2,
         "halvane: unknown sub-command \"pnig\" (did you mean \"ping\"?); see halvane --help"},
        {{"frobnicate"}, 2, "halvane: unknown sub-command \"frobnicate\"; see halvane --help"},
        {{"--frob"}, 2, "halvane: unknown option \"--frob\"; see halvane --help"},
        // ping
        {{"ping"}, 2, "halvane ping: *host*"},
        {{"ping", "-c", "0", "127.0.0.1"},
         2,
         "halvane ping: -c: COUNT must be 1 or more (without -c: until Ctrl-C), not 0; see "
         "halvane ping --help"},
        {{"ping", "-c", "x", "127.0.0.1"}, 2, "halvane ping: *-c*"},
        {{"ping", "--interface", "nosuch0", "127.0.0.1"},
         2,
         "halvane ping: --interface nosuch0: no such network interface"},
        {{"ping", "-c", "1", "--interface", "lo", "127.0.0.1"},
         0,
         "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."},
        {{"ping", "-4", "-6", "127.0.0.1"}, 2, "halvane ping: *-4*-6*"},
        {{"ping", "-c", "1", "192.0.2.1"}, 2, "halvane ping: 192.0.2.1: Network is unreachable"},
        {{"ping", "-c", "2", "-i", "0.2", "127.0.0.1"},
         0,
         "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."},
        {{"ping", "-q", "-c", "1", "127.0.0.1"},
         0,
         "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."},
        {{"ping", "--json", "-c", "1", "127.0.0.1"},
         0,
         R"({"address":"127.0.0.1","host":"127.0.0.1","type":"start"})"},
        // sweep
        {{"sweep", "10.0.0.0/8"},
         2,
         "halvane sweep: 10.0.0.0/8: wider than a /16; sweep a part of it"},
        {{"sweep", "10.0.0.0"}, 2, "halvane sweep: \"10.0.0.0\": expected ADDR/N *"},
        {{"sweep", "--interface", "nosuch0"},
         2,
         "halvane sweep: --interface nosuch0: no such network interface"},
        {{"sweep", "--timeout", "300"}, 2, "halvane sweep: *--timeout*"},
        {{"sweep", "-W", "300"}, 2, "halvane sweep: *-W*"},
        // Whoever answers in the range is listed, this device only when it is in the range,
        // and what is not known is null.
        {{"sweep", "--interface", "lo", "--json", "127.0.0.2/31"},
         0,
         R"({"completed":true,"devices":[{"address":"127.0.0.2",*"mac":null,"vendor":null},)"
         R"({"address":"127.0.0.3",*)"},
        {{"sweep", "-q", "--interface", "lo", "127.0.0.2/31"}, 0, "127.0.0.2\t-\t-\t*"},
        {{"sweep", "10.99.3.0/28"}, 2, "halvane sweep: 10.99.3.0/28: Network is unreachable"},
        {{"sweep"},
         2,
         "halvane sweep: no interface with an IPv4 default route; give --interface IF or a "
         "range"},
        // trace
        {{"trace", "-q", "0", "127.0.0.1"}, 2, "halvane trace: *-q*"},
        {{"trace", "-N", "0", "127.0.0.1"}, 2, "halvane trace: *-N*"},
        {{"trace", "--interface", "nosuch0", "127.0.0.1"},
         2,
         "halvane trace: --interface nosuch0: no such network interface"},
        {{"trace", "-n", "192.0.2.1"}, 2, "halvane trace: 192.0.2.1: Network is unreachable"},
        {{"trace", "-n", "-q", "1", "127.0.0.1"},
         0,
         "traceroute to 127.0.0.1 (127.0.0.1), 30 hops max"},
        {{"trace", "--json", "-n", "-q", "1", "127.0.0.1"},
         0,
         R"({"address":"127.0.0.1","host":"127.0.0.1","max_hops":30,"type":"start"})"},
        // subnet
        {{"subnet", "192.168.1.20/30"}, 0, "192.168.1.21"},
        {{"subnet", "192.168.1.20", "255.255.255.252"}, 0, "192.168.1.21"},
        {{"subnet", "192.168.1.20/24", "--count"}, 0, "254"},
        {{"subnet", "192.168.1.20/30", "--json"},
         0,
         R"({"count":2,"hosts":["192.168.1.21","192.168.1.22"],"network":"192.168.1.20/30"})"},
        {{"subnet", "10.0.0.1", "255.0.255.0"},
         2,
         "halvane subnet: 255.0.255.0: the mask is not contiguous"},
        {{"subnet", "10.0.0.1/24", "255.255.255.0"},
         2,
         "halvane subnet: give ADDR/N or ADDR MASK, not both"},
        {{"subnet", "10.0.0.1/33"},
         2,
         "halvane subnet: \"/33\": the prefix length must be 0 to 32"},
        {{"subnet", "10.0.0.1/8"},
         2,
         "halvane subnet: 10.0.0.0/8: wider than a /16, which no sweep walks"},
        {{"subnet", "10.0.0.1", "--interface", "lo"}, 2, "halvane subnet: *--interface*"},
        // mdns, ssdp, speed, analyse
        {{"mdns", "--timeout", "soon"}, 2, "halvane mdns: *--timeout*"},
        {{"mdns", "--interface", "lo", "--timeout", "0.2", "--json"}, 1, R"({"services":[]})"},
        {{"ssdp", "--interface", "lo", "--duration", "0.2"}, 1, ""},
        {{"mdns", "--interface", "nosuch0"},
         2,
         "halvane mdns: --interface nosuch0: no such network interface"},
        {{"ssdp", "--address", "router"},
         2,
         "halvane ssdp: --address: not an IPv4 address: router"},
        {{"ssdp", "--port", "0"}, 2, "halvane ssdp: *--port*"},
        {{"speed", "--server", "http://127.0.0.1:9"},
         2,
         "halvane speed: --server: expected a ws:// or wss:// URL, not \"http://127.0.0.1:9\""},
        {{"speed", "--interface", "lo"}, 2, "halvane speed: *--interface*"},
        {{"analyse", (dir.path() / "none.json").string()},
         2,
         "halvane analyse: cannot read " + (dir.path() / "none.json").string() +
             ": No such file or directory"},
        // scan: every check before the first step
        {{"scan", "--env", "http://127.0.0.1:9"},
         2,
         "halvane scan: --env needs an API key: --api-key KEY, --api-key-file FILE or "
         "HALVANE_API_KEY"},
        {{"scan", "--api-key", "k"}, 2, "halvane scan: an API key needs a backend: *"},
        {{"scan", "--env", "production", "--api-key", "k"},
         2,
         "halvane scan: --env production: no backend URL for \"production\"; *"},
        {{"scan", "--env", "http://127.0.0.1:9", "--api-key", "k", "--api-key-file", "f"},
         2,
         "halvane scan: give --api-key or --api-key-file, not both"},
        {{"scan", "--env", "http://127.0.0.1:9", "--api-key", "k", "--out", missingDir},
         2,
         "halvane scan: --out " + missingDir + ": " + (dir.path() / "no/such/dir").string() +
             ": No such file or directory"},
        {{"scan", "--report", dir.path().string()},
         2,
         "halvane scan: --report " + dir.path().string() + ": is a directory"},
        {{"scan", "--env", "http://127.0.0.1:9", "--api-key", "k", "--out", dir.path().string()},
         2,
         "halvane scan: --out " + dir.path().string() + ": is a directory"},
        {{"scan", "--env", "http://127.0.0.1:9", "--api-key", "k", "--interface", "nosuch0"},
         2,
         "halvane scan: --interface nosuch0: no such network interface"},
        {{"scan", "--env", "staging", "--api-key", "k", "--viewer", "http://viewer.example"},
         2,
         "halvane scan: --viewer needs a backend URL in --env"},
        {{"scan", "--env", "http://127.0.0.1:9", "--api-key", "k", "--viewer", "viewer"},
         2,
         "halvane scan: --viewer: expected an http(s) URL, not \"viewer\""},
        {{"scan", "--api-key"}, 2, "halvane scan: *--api-key*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        CliRun run = runHalvane(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const std::string first = firstLine(c.status == 2 ? run.err : run.out);
        if (!c.first.empty() && c.first.back() == '*') {
            // "prefix*rest*": the first part starts the line, the others follow in order.
            std::size_t at = 0;
            std::istringstream parts(c.first);
            bool leading = true;
            for (std::string part; std::getline(parts, part, '*');) {
                auto found = first.find(part, at);
                ASSERT_NE(found, std::string::npos) << first;
                if (leading) {
                    EXPECT_EQ(found, 0u) << first;
                }
                leading = false;
                at = found + part.size();
            }
        } else {
            EXPECT_EQ(first, c.first);
        }
        // No usage error runs anything first or spreads over several lines.
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, first + "\n");
        }
    }
}

TEST(CommandLine, PingNumbersFromOneWithTheTtlAndCountsTheReplies) {
    CliRun run = runHalvane({"ping", "-c", "2", "-i", "0.2", "127.0.0.1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex reply(
        "64 bytes from 127\\.0\\.0\\.1: icmp_seq=([0-9]+) ttl=64 time=[0-9.]+ ms");
    std::smatch m;
    std::string rest = run.out;
    std::vector<int> sequence;
    while (std::regex_search(rest, m, reply)) {
        sequence.push_back(std::stoi(m[1]));
        rest = m.suffix();
    }
    EXPECT_EQ(sequence, (std::vector<int>{1, 2})) << run.out;
    EXPECT_NE(run.out.find("2 packets transmitted, 2 received, 0% packet loss"), std::string::npos)
        << run.out;

    CliRun quiet = runHalvane({"ping", "-q", "-c", "1", "127.0.0.1"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("bytes from"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("1 packets transmitted, 1 received"), std::string::npos) << quiet.out;
}

// Our own failures carry numbers that mean something else as Linux errnos: a short write is
// public code 55, which strerror() calls "No anode". The command says what happened.
TEST(CommandLine, PingSaysASendCameUpShort) {
    CliRun run = runHalvane({"ping", "-c", "1", "127.0.0.1"}, false,
                            {std::string("LD_PRELOAD=") + HALVANE_SHORT_WRITE_PRELOAD});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err,
              "halvane ping: cannot send to 127.0.0.1: short write: fewer bytes sent than asked\n");
}

TEST(CommandLine, JsonCarriesWhatTheTextShows) {
    CliRun ping = runHalvane({"ping", "--json", "-c", "1", "127.0.0.1"});
    ASSERT_EQ(ping.status, 0) << ping.err;
    std::istringstream lines(ping.out);
    std::vector<std::string> types;
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        types.push_back(j["type"]);
        if (j["type"] == "reply") {
            EXPECT_EQ(j["icmp_seq"], 1);
            EXPECT_EQ(j["ttl"], 64);
            EXPECT_EQ(j["from"], "127.0.0.1");
        }
        if (j["type"] == "summary") {
            EXPECT_EQ(j["transmitted"], 1);
            EXPECT_EQ(j["received"], 1);
            EXPECT_TRUE(j["rtt_ms"].contains("avg"));
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"start", "reply", "summary"}));

    // -q keeps only the first and the last document; a name that does not resolve is a JSON
    // error on standard output too.
    CliRun quiet = runHalvane({"ping", "--json", "-q", "-c", "2", "-i", "0.2", "127.0.0.1"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    std::istringstream quietLines(quiet.out);
    types.clear();
    for (std::string line; std::getline(quietLines, line);)
        types.push_back(nlohmann::json::parse(line)["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"start", "summary"}));
    CliRun nowhere = runHalvane({"ping", "--json", "-c", "1", "nowhere.invalid"});
    EXPECT_EQ(nowhere.status, 2);
    auto failure = nlohmann::json::parse(nowhere.out);
    EXPECT_EQ(failure["type"], "error");
    EXPECT_EQ(failure["host"], "nowhere.invalid");
    EXPECT_EQ(failure["error"], "name does not resolve");

    CliRun trace = runHalvane({"trace", "--json", "-n", "-q", "2", "127.0.0.1"});
    ASSERT_EQ(trace.status, 0) << trace.err;
    std::istringstream hops(trace.out);
    std::vector<nlohmann::json> docs;
    for (std::string line; std::getline(hops, line);)
        docs.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(docs.size(), 3u) << trace.out;
    EXPECT_EQ(docs[1]["address"], "127.0.0.1");
    EXPECT_EQ(docs[1]["times_ms"].size(), 2u);
    EXPECT_EQ(docs[2]["reached"], true);
    EXPECT_EQ(docs[2]["stopped"], "reached 127.0.0.1 at hop 1");
}

TEST(CommandLine, EveryHelpHasExamplesAndTheExitStatuses) {
    for (const char* command :
         {"ping", "sweep", "trace", "ssdp", "mdns", "subnet", "speed", "scan", "analyse"}) {
        SCOPED_TRACE(command);
        CliRun run = runHalvane({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Examples:\n  halvane " + std::string(command)), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("130"), std::string::npos) << run.out;
    }
}

TEST(CommandLine, SsdpShowsEachLocationOnceAndDescribesIt) {
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse{.body = deviceDescription()}; });
    const std::string location = server.url("/rootDesc.xml");
    // A device answers once per service type, all with the one LOCATION.
    SSDPResponder responder(SSDPResponder::answering(
        {ssdpAnswer(location, "upnp:rootdevice"),
         ssdpAnswer(location, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
         ssdpAnswer(location, "urn:schemas-upnp-org:service:WANIPConnection:1")}));
    const std::vector<std::string> search = {"ssdp",
                                             "--interface",
                                             "lo",
                                             "--address",
                                             "127.0.0.1",
                                             "--port",
                                             std::to_string(responder.endpoint().port()),
                                             "--duration",
                                             "1"};

    CliRun plain = runHalvane(search, true);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find(location), plain.out.rfind(location)) << plain.out;
    EXPECT_EQ(plain.out.rfind("127.0.0.1\t" + location + "\t", 0), 0u) << plain.out;

    auto described = search;
    described.push_back("--describe");
    CliRun text = runHalvane(described, true);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find(location), text.out.rfind(location)) << text.out;
    EXPECT_NE(text.out.find("\n  friendlyName: Test Router\n  manufacturer: Halvane Tests\n"
                            "  modelName: TR-1\n  modelNumber: 7\n"),
              std::string::npos)
        << text.out;

    described.push_back("--json");
    CliRun json = runHalvane(described, true);
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(firstLine(json.out));
    EXPECT_EQ(doc["location"], location);
    EXPECT_EQ(doc["address"], "127.0.0.1");
    EXPECT_EQ(doc["description"]["modelName"], "TR-1");
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
}

TEST(CommandLine, SpeedTakesTheServersWholeUrlAndNamesTheFixForTls) {
    auto& server = Ndt7ServerFixture::shared();
    ASSERT_EQ(server.startError(), "");
    // The download URL as a server hands it out, access token and all.
    CliRun plain = runHalvane({"speed", "--download-only", "--json", "--server",
                               server.testUrl("normal", "ws", "download")},
                              true);
    ASSERT_EQ(plain.status, 0) << plain.err << plain.out;
    auto result = nlohmann::json::parse(firstLine(plain.out));
    EXPECT_TRUE(result["error"].is_null()) << plain.out;
    EXPECT_GT(result["download"]["samples"], 0) << plain.out;

    // Its certificate is the tests' own CA's, which no caBundle names here.
    CliRun tls = runHalvane(
        {"speed", "--download-only", "--server", server.testUrl("normal", "wss", "download")},
        true);
    EXPECT_EQ(tls.status, 1) << tls.err;
    EXPECT_NE(tls.err.find("caBundle"), std::string::npos) << tls.err;
    EXPECT_NE(tls.err.find("--plain"), std::string::npos) << tls.err;
}

namespace {

// "-c", "--json" and so on: the words of `text` (split at blanks, commas and slashes) that are
// option names.
std::set<std::string> optionNames(const std::string& text) {
    static const std::regex option("^--?[A-Za-z0-9][A-Za-z0-9-]*$");
    std::set<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '/' || c == '\n') {
            if (std::regex_match(word, option))
                out.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

}  // namespace

TEST(CommandLine, TheReadmeTableNamesTheOptionsOfEachHelp) {
    std::ifstream file(std::string(HALVANE_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(file) << "README.md";
    // Said once above the table for every sub-command.
    const std::set<std::string> common = {"-h", "--help", "--deployment", "--interface"};
    std::set<std::string> rows;
    for (std::string line; std::getline(file, line);) {
        // | `ping HOST` | what it does, options in `code` | `halvane ping ...` |
        static const std::regex row(R"(^\| `([a-z]+)[^|]*\|(.*)\| `halvane [^|]*\|\s*$)");
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        const std::string command = m[1];
        rows.insert(command);
        SCOPED_TRACE(command);
        std::set<std::string> documented;
        const std::string text = m[2];
        static const std::regex code("`([^`]*)`");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), code);
             it != std::sregex_iterator(); ++it) {
            for (const auto& name : optionNames((*it)[1]))
                documented.insert(name);
        }
        CliRun help = runHalvane({command, "--help"});
        ASSERT_EQ(help.status, 0);
        // CLI11 lists each option as "  -W,--timeout FLOAT  what it does".
        std::set<std::string> offered;
        std::istringstream lines(help.out);
        for (std::string helpLine; std::getline(lines, helpLine);) {
            static const std::regex entry(R"(^\s+(-[^ ]*))");
            std::smatch e;
            if (std::regex_search(helpLine, e, entry)) {
                for (const auto& name : optionNames(e[1]))
                    offered.insert(name);
            }
        }
        for (const auto& name : common) {
            documented.erase(name);
            offered.erase(name);
        }
        EXPECT_EQ(documented, offered) << help.out;
    }
    EXPECT_EQ(rows, (std::set<std::string>{"analyse", "mdns", "ping", "scan", "speed", "ssdp",
                                           "subnet", "sweep", "trace"}));
}
