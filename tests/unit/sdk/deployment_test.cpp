// The deployment file as operators write it, and the built-in values every scan without one
// uses: real services only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "halvane/sdk/deployment.hpp"
#include "tests/support/lab_backend.hpp"

using namespace halvane;

namespace {

std::string sourceFile(const std::string& relative) {
    std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host of "https://host:port/path", or the text itself when it is no URL.
std::string hostOf(const std::string& text) {
    auto scheme = text.find("://");
    std::string rest = scheme == std::string::npos ? text : text.substr(scheme + 3);
    auto end = rest.find_first_of(":/");
    return end == std::string::npos ? rest : rest.substr(0, end);
}

// Why a host is no real public service: a name under the reserved ".example" or an address of
// the documentation ranges (TEST-NET-1, -2, -3); "" for any other.
std::string madeUp(const std::string& host) {
    auto dot = [&](const char* suffix) {
        std::string s(suffix);
        return host == s.substr(1) ||
               (host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0);
    };
    if (dot(".example") || dot(".example."))
        return "a reserved example name";
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        const std::uint32_t a = ntohl(address.s_addr);
        for (std::uint32_t net : {0xC0000200u, 0xC6336400u, 0xCB007100u}) {
            if ((a & 0xFFFFFF00u) == net)
                return "a documentation (TEST-NET) address";
        }
    }
    return "";
}

// Every host a deployment makes the library talk to, with the key it came from.
std::vector<std::pair<std::string, std::string>> hostsOf(const Deployment& d) {
    std::vector<std::pair<std::string, std::string>> hosts = {
        {"backend.staging", d.backend.staging},
        {"backend.stagingViewer", d.backend.stagingViewer},
        {"backend.testing", d.backend.testing},
        {"backend.testingViewer", d.backend.testingViewer},
        {"backend.production", d.backend.production},
        {"publicIpUrl", d.publicIpUrl},
        {"speedTestLocateUrl", d.speedTestLocateUrl},
    };
    for (const auto& t : d.tracerouteDestinations)
        hosts.push_back({"tracerouteDestinations", t});
    for (const auto& h : d.qualityFallbackHosts)
        hosts.push_back({"qualityFallbackHosts", h.host});
    for (const auto& t : d.lookupTargets)
        hosts.push_back({"lookupTargets", t});
    for (auto& [key, value] : hosts)
        value = hostOf(value);
    return hosts;
}

std::vector<std::string> madeUpHosts(const Deployment& d) {
    std::vector<std::string> found;
    for (const auto& [key, host] : hostsOf(d)) {
        if (!host.empty() && !madeUp(host).empty())
            found.push_back(key + ": " + host + " is " + madeUp(host));
    }
    return found;
}

}  // namespace

TEST(DeploymentDefaults, NameOnlyRealPublicServices) {
    const Deployment d = Deployment::builtIn();
    EXPECT_EQ(madeUpHosts(d), std::vector<std::string>{});
    // No backend of anyone's and no provider's name: an operator's deployment sets those.
    EXPECT_EQ(d.backend, Deployment::Backend{});
    EXPECT_EQ(d.isp, "");
    for (const auto& host : d.qualityFallbackHosts)
        EXPECT_EQ(host.scheme, "https") << host.host;
    for (const auto& [key, host] : hostsOf(d)) {
        if (key.rfind("backend.", 0) != 0)
            EXPECT_FALSE(host.empty()) << key;
    }
}

TEST(DeploymentDefaults, TheCheckFindsTheOperatorsMadeUpHosts) {
    // The operator's example file holds the reserved names and documentation addresses the
    // check above must catch (so it can fail), and it is a valid deployment.
    auto op = Deployment::fromJson(sourceFile("examples/deployment-operator.json"));
    ASSERT_TRUE(op) << op.error();
    const auto found = madeUpHosts(*op);
    const std::vector<std::string> mustFind = {
        "backend.production: halvane.example is a reserved example name",
        "publicIpUrl: ip.halvane.example is a reserved example name",
        "tracerouteDestinations: 192.0.2.53 is a documentation (TEST-NET) address",
        "qualityFallbackHosts: admin.tessaro.example is a reserved example name",
    };
    for (const auto& line : mustFind)
        EXPECT_NE(std::find(found.begin(), found.end(), line), found.end()) << line;
    for (const char* host : {"198.51.100.7", "203.0.113.250", "example", "a.example."})
        EXPECT_NE(madeUp(host), "") << host;
    for (const char* host : {"192.0.3.1", "198.51.101.1", "8.8.8.8", "example.com", "examples"})
        EXPECT_EQ(madeUp(host), "") << host;
    EXPECT_EQ(op->isp, "Tessaro by Corvasse");
}

TEST(DeploymentFile, TheReadmeExampleIsAcceptedAsWritten) {
    const std::string readme = sourceFile("README.md");
    const auto section = readme.find("### Deployment values");
    ASSERT_NE(section, std::string::npos);
    const auto open = readme.find("```json\n", section);
    ASSERT_NE(open, std::string::npos);
    const auto from = open + 8;
    const auto close = readme.find("```", from);
    ASSERT_NE(close, std::string::npos);
    auto d = Deployment::fromJson(readme.substr(from, close - from));
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(d->qualityFallbackHosts.empty());
    EXPECT_FALSE(d->backend.production.empty());
}

TEST(DeploymentFile, ListsTakeOneUpToTheirLimitAndTheErrorNamesTheKey) {
    struct Key {
        const char* name;
        std::size_t most;
        std::size_t (*count)(const Deployment&);
    };
    const Key keys[] = {
        {"tracerouteDestinations", 16,
         [](const Deployment& d) { return d.tracerouteDestinations.size(); }},
        {"qualityFallbackHosts", 16,
         [](const Deployment& d) { return d.qualityFallbackHosts.size(); }},
        {"lookupTargets", 8, [](const Deployment& d) { return d.lookupTargets.size(); }},
    };
    for (const Key& key : keys) {
        for (std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, key.most, key.most + 1}) {
            SCOPED_TRACE(std::string(key.name) + " x" + std::to_string(n));
            nlohmann::json list = nlohmann::json::array();
            for (std::size_t i = 0; i < n; ++i) {
                const std::string host = "h" + std::to_string(i) + ".lab";
                if (std::string(key.name) == "qualityFallbackHosts")
                    list.push_back({{"name", host}, {"host", host}, {"scheme", "https"}});
                else
                    list.push_back(host);
            }
            auto d = Deployment::fromJson(nlohmann::json{{key.name, list}}.dump());
            if (n >= 1 && n <= key.most) {
                ASSERT_TRUE(d) << d.error();
                EXPECT_EQ(key.count(*d), n);
            } else {
                ASSERT_FALSE(d);
                EXPECT_NE(d.error().find(std::string("\"") + key.name + "\""), std::string::npos)
                    << d.error();
                EXPECT_NE(d.error().find("1 to " + std::to_string(key.most)), std::string::npos)
                    << d.error();
            }
        }
    }
}

TEST(DeploymentFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    test::TempDir dir;
    const auto fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "big.json";
    {
        std::ofstream out(big);
        out << "{\"isp\": \"" << std::string(Deployment::maxFileBytes, 'x') << "\"}";
    }
    const auto fine = dir.path() / "fine.json";
    std::ofstream(fine) << R"({"isp": "Lab Fibre"})";
    struct Case {
        std::string path;
        const char* says;  // empty: read
    };
    const Case cases[] = {
        {fifo, "not a regular file"},  // and no wait for a writer
        {"/dev/zero", "not a regular file"},
        {dir.path().string(), "is a directory"},
        {big.string(), "larger than 1 MiB"},
        {(dir.path() / "missing.json").string(), "No such file or directory"},
        {fine.string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto d = Deployment::fromFile(c.path);
        if (*c.says == '\0') {
            ASSERT_TRUE(d) << d.error();
            EXPECT_EQ(d->isp, "Lab Fibre");
        } else {
            ASSERT_FALSE(d);
            EXPECT_NE(d.error().find(c.says), std::string::npos) << d.error();
            EXPECT_NE(d.error().find(c.path), std::string::npos) << d.error();
        }
    }
}
