#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvane/connectivity/detail/port_list.hpp"
#include "halvane/connectivity/detail/server_list.hpp"
#include "halvane/sdk/deployment.hpp"

using namespace halvane;

namespace {

std::string plist(const std::string& value) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" +
           value + "</plist>\n";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(ServerList, ReadsEveryDictionaryInOrder) {
    auto parsed = parseServerList(plist(R"(
  <array>
    <dict><key>name</key><string>Alpha</string><key>url</key><string>https://a.example/</string></dict>
    <!-- a comment between entries -->
    <dict>
      <key>url</key>   <string>http://b.example/x?y=1&amp;z=2</string>
      <key>name</key>  <string><![CDATA[B <&> C]]></string>
      <key>extra</key> <array><integer>-3</integer><true/><real>1.5</real><dict/></array>
    </dict>
    <dict><key>name</key><integer>7</integer></dict>
    <dict><key>name</key><string>first</string><key>name</key><string>second</string></dict>
    <dict><key>name</key><string> </string><key>url</key><string/></dict>
    <dict/>
  </array>)"));
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<ServerListEntry> expected = {
        {"Alpha", "https://a.example/"},
        {"B <&> C", "http://b.example/x?y=1&z=2"},
        {"", ""},        // a value that is not a string is the empty text
        {"second", ""},  // a repeated key: the later value
        {" ", ""},
        {"", ""},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(ServerList, EmptyArrayIsAnEmptyList) {
    auto parsed = parseServerList(plist("<array/>"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->empty());
}

TEST(ServerList, MalformedInputIsRejectedAsAWhole) {
    const std::string good = R"(<dict><key>name</key><string>A</string></dict>)";
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep = "<array>" + deep + "</array>";
    struct Row {
        const char* why;
        std::string input;
    };
    const Row rows[] = {
        {"empty input", ""},
        {"not XML", "name=A url=http://a.example"},
        {"binary property list", std::string("bplist00\xd1\x01\x02", 11)},
        {"unclosed element", plist("<array>" + good)},
        {"root is not plist", "<array>" + good + "</array>"},
        {"two roots", plist("<array/>") + "<plist><array/></plist>"},
        {"plist without a value", plist("")},
        {"plist with two values", plist("<array/><array/>")},
        {"root is a dictionary", plist(good)},
        {"root is a string", plist("<string>A</string>")},
        {"an entry is not a dictionary", plist("<array>" + good + "<string>B</string></array>")},
        {"text in the array", plist("<array>" + good + "stray</array>")},
        {"key without a value", plist("<array><dict><key>name</key></dict></array>")},
        {"value without a key", plist("<array><dict><string>A</string></dict></array>")},
        {"two keys in a row",
         plist("<array><dict><key>a</key><key>b</key><string>x</string></dict></array>")},
        {"element inside a key",
         plist("<array><dict><key><b>name</b></key><string>A</string></dict></array>")},
        {"element inside a string",
         plist("<array><dict><key>name</key><string><b>A</b></string></dict></array>")},
        {"unknown element", plist("<array><dict><key>name</key><text>A</text></dict></array>")},
        {"malformed integer",
         plist("<array><dict><key>n</key><integer>1.5</integer></dict></array>")},
        {"empty integer", plist("<array><dict><key>n</key><integer/></dict></array>")},
        {"malformed real", plist("<array><dict><key>n</key><real>fast</real></dict></array>")},
        {"content in true", plist("<array><dict><key>n</key><true>yes</true></dict></array>")},
        {"nested too deeply", plist("<array><dict><key>n</key>" + deep + "</dict></array>")},
    };
    for (const auto& row : rows) {
        auto parsed = parseServerList(row.input);
        EXPECT_FALSE(parsed) << row.why;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty()) << row.why;
        }
    }
}

TEST(PortList, ReadsTextFieldsAndEmptiesEverythingElse) {
    auto parsed = parsePortList(R"([
        {"port": "53", "port_type": "UDP", "description": "DNS"},
        {"port": 80, "port_type": "TCP", "description": "HTTP"},
        {"port_type": "TCP"},
        {"port": "443", "port_type": null, "description": ["HTTPS"], "other": 1},
        {}
    ])");
    ASSERT_TRUE(parsed) << parsed.error();
    // The port written as a JSON number is not text: it reads as "" and its check fails.
    const std::vector<PortListEntry> expected = {
        {"53", "UDP", "DNS"}, {"", "TCP", "HTTP"}, {"", "TCP", ""}, {"443", "", ""}, {"", "", ""},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(PortList, MalformedInputIsRejectedAsAWhole) {
    const char* rows[] = {
        "",
        "not json",
        R"({"port": "53"})",
        R"("53")",
        R"([{"port": "53"}, "80"])",
        R"([{"port": "53"}, null])",
        R"([[{"port": "53"}]])",
        R"([{"port": "53"})",
        R"([{"port": "53"}] trailing)",
    };
    for (const char* row : rows)
        EXPECT_FALSE(parsePortList(row)) << row;
    auto empty = parsePortList("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The files we ship: both parse, every server is a named http(s) address, every port a valid
// number of type TCP or UDP with a description.
TEST(ShippedResources, ServerAndPortListsAreUsable) {
    std::filesystem::path dir = Deployment::builtIn().resourceDir;
    auto servers = parseServerList(readFile(dir / "ConnectivityServers.plist"));
    ASSERT_TRUE(servers) << servers.error() << " in " << dir;
    EXPECT_GE(servers->size(), 5u);
    for (const auto& s : *servers) {
        EXPECT_FALSE(s.name.empty());
        EXPECT_TRUE(s.url.rfind("https://", 0) == 0 || s.url.rfind("http://", 0) == 0) << s.url;
    }
    auto ports = parsePortList(readFile(dir / "Ports.json"));
    ASSERT_TRUE(ports) << ports.error() << " in " << dir;
    EXPECT_GE(ports->size(), 5u);
    bool tcp = false;
    bool udp = false;
    for (const auto& p : *ports) {
        EXPECT_TRUE(parsePortNumber(p.port).has_value()) << p.port;
        EXPECT_TRUE(p.portType == "TCP" || p.portType == "UDP") << p.portType;
        EXPECT_FALSE(p.description.empty()) << p.port;
        tcp = tcp || p.portType == "TCP";
        udp = udp || p.portType == "UDP";
    }
    EXPECT_TRUE(tcp && udp);
}
