#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvane/upnp/lan_url.hpp"

using namespace halvane;

namespace {

SSDPService answer(std::string host, std::optional<std::string> usn,
                   std::optional<std::string> location = "http://10.0.0.1:5000/d.xml") {
    SSDPService s;
    s.host = std::move(host);
    s.uniqueServiceName = std::move(usn);
    s.location = std::move(location);
    return s;
}

}  // namespace

// What a LAN device may make us fetch: only what points back at the address it answered from,
// rebuilt from the checked parts. Every refusal here is a URL curl would have fetched.
TEST(LanUrl, FetchesOnlyPlainUrlsOnTheSendersAddress) {
    struct Case {
        const char* url;
        const char* sender;
        std::optional<std::string> fetched;  // none: refused
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1",
         "http://192.168.1.1:5000/rootDesc.xml"},
        {"HTTP://192.168.1.1/desc?x=1#frag", "192.168.1.1", "http://192.168.1.1:80/desc?x=1"},
        {"https://192.168.1.1", "192.168.1.1", "https://192.168.1.1:443/"},
        {"http://192.168.1.1?q", "192.168.1.1", "http://192.168.1.1:80/?q"},
        // Elsewhere: another device, the phone itself, the Internet, a name.
        {"http://192.168.1.20:80/d.xml", "192.168.1.1", std::nullopt},
        {"http://127.0.0.1:8080/admin", "192.168.1.1", std::nullopt},
        {"http://[::1]:8080/", "192.168.1.1", std::nullopt},
        {"http://203.0.113.9/d.xml", "192.168.1.1", std::nullopt},
        {"http://router.local/d.xml", "192.168.1.1", std::nullopt},
        // Spellings curl reads as another address than they seem to name.
        {"http://192.168.1.1@127.0.0.1/", "192.168.1.1", std::nullopt},
        {"http://127.0.0.1\\@192.168.1.1/", "192.168.1.1", std::nullopt},
        {"http://3232235777/", "192.168.1.1", std::nullopt},
        {"http://0xc0.168.1.1/", "192.168.1.1", std::nullopt},
        {"http://192.168.001.001/", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1%2f@127.0.0.1/", "192.168.1.1", std::nullopt},
        // Not http, not a URL, a port that is not one, a path a client could rewrite.
        {"file:///etc/passwd", "192.168.1.1", std::nullopt},
        {"ftp://192.168.1.1/d.xml", "192.168.1.1", std::nullopt},
        {"gopher://192.168.1.1:70/", "192.168.1.1", std::nullopt},
        {"rootDesc.xml", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1:0/", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1:65536/", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1:/", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1:80x/", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1/a b", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1/a\r\nHost: x", "192.168.1.1", std::nullopt},
        {"http://192.168.1.1/\xC3\xA9", "192.168.1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = lanUrlOn(c.url, c.sender);
        ASSERT_EQ(url.hasValue(), c.fetched.has_value()) << (url ? "" : url.error());
        if (url)
            EXPECT_EQ(url->text(), *c.fetched);
        else
            EXPECT_FALSE(url.error().empty());
    }
}

TEST(LanUrl, ResolvesADescriptionsReferencesAgainstItsUrl) {
    auto base = parseLanUrl("http://192.168.1.1:5000/igd/rootDesc.xml?v=1");
    ASSERT_TRUE(base.hasValue());
    struct Case {
        const char* reference;
        std::optional<std::string> resolved;
    } cases[] = {
        {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "http://192.168.1.1:5000/igd/ctl/IPConn"},
        {"http://192.168.1.1:49000/ctl", "http://192.168.1.1:49000/ctl"},
        {"//192.168.1.20/ctl", "http://192.168.1.20/ctl"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(resolveLanReference(*base, c.reference), c.resolved);
    }
    // A resolved reference is checked like any other URL: the network path leaves the router.
    EXPECT_FALSE(lanUrlOn(*resolveLanReference(*base, "//192.168.1.20/ctl"), "192.168.1.1"));
}

TEST(DescriptionBudget, OneDescriptionPerDeviceAndABoundPerSearch) {
    // One device answers once per type; each USN names the device before "::".
    EXPECT_EQ(ssdpDeviceKey(answer("10.0.0.1", "uuid:abc::upnp:rootdevice")),
              ssdpDeviceKey(answer("10.0.0.1", "uuid:abc")));
    EXPECT_NE(ssdpDeviceKey(answer("10.0.0.1", "uuid:abc")),
              ssdpDeviceKey(answer("10.0.0.1", "uuid:abd")));
    // Without a USN the LOCATION stands for the device.
    EXPECT_NE(ssdpDeviceKey(answer("10.0.0.1", std::nullopt, "http://10.0.0.1/a")),
              ssdpDeviceKey(answer("10.0.0.1", std::nullopt, "http://10.0.0.1/b")));

    DescriptionBudget budget(3);
    using V = DescriptionBudget::Verdict;
    EXPECT_EQ(budget.admit(answer("10.0.0.1", "uuid:a::upnp:rootdevice")), V::fetch);
    EXPECT_EQ(budget.admit(answer("10.0.0.1", "uuid:a::urn:x")), V::sameDevice);
    EXPECT_EQ(budget.admit(answer("10.0.0.2", "uuid:b")), V::fetch);
    EXPECT_EQ(budget.admit(answer("10.0.0.3", "uuid:c")), V::fetch);
    EXPECT_EQ(budget.admit(answer("10.0.0.4", "uuid:d")), V::overLimit);
    EXPECT_EQ(budget.admit(answer("10.0.0.2", "uuid:b::x")), V::sameDevice);

    DescriptionBudget defaults;
    std::size_t fetched = 0;
    for (int i = 0; i < 1000; ++i)
        fetched += defaults.admit(answer("10.0.0.9", "uuid:" + std::to_string(i))) == V::fetch;
    EXPECT_EQ(fetched, kMaxDescriptionsPerSearch);
}
