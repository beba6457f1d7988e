// The server's pure parts on plain values: UTF-8, address ranges and forwarded addresses, viewer
// paths, start-up values.
#include <gtest/gtest.h>

#include "server/cidr.hpp"
#include "server/keys.hpp"
#include "server/options.hpp"
#include "server/static_files.hpp"
#include "server/store.hpp"
#include "server/submission.hpp"

using namespace halvane::server;
namespace ip = boost::asio::ip;

TEST(ServerUtf8, AcceptsWellFormedAndRefusesEveryIllFormedKind) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ASCII", "plain", true},
        {"two bytes", "caf\xC3\xA9", true},
        {"three bytes", "\xE2\x98\x83", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"NUL", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"lead without follower", "\xC3(", false},
        {"cut at the end", "\xE2\x98", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.what;
}

TEST(ServerCidr, ContainsAndForwardedForWalk) {
    auto v4 = Cidr::parse("10.0.0.0/8");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->contains(ip::make_address("10.255.1.2")));
    EXPECT_FALSE(v4->contains(ip::make_address("11.0.0.1")));
    EXPECT_TRUE(v4->contains(ip::make_address("::ffff:10.1.2.3")));  // a dual-stack peer
    auto narrow = Cidr::parse("192.0.2.128/25");
    ASSERT_TRUE(narrow);
    EXPECT_TRUE(narrow->contains(ip::make_address("192.0.2.200")));
    EXPECT_FALSE(narrow->contains(ip::make_address("192.0.2.127")));
    auto v6 = Cidr::parse("fd00::/8");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->contains(ip::make_address("fd77::1")));
    EXPECT_FALSE(v6->contains(ip::make_address("10.0.0.1")));
    EXPECT_TRUE(Cidr::parse("203.0.113.5"));  // one address
    for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129", "host/8"})
        EXPECT_FALSE(Cidr::parse(bad)) << bad;

    std::vector<Cidr> trusted = {*v4};
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.1", "198.51.100.9", "203.0.113.1"},  // untrusted peer: its own address
        {"10.0.0.1", "", "10.0.0.1"},                    // trusted, nothing forwarded
        {"10.0.0.1", "198.51.100.9", "198.51.100.9"},
        {"10.0.0.1", "6.6.6.6, 198.51.100.9",
         "198.51.100.9"},  // the left part is the client's claim
        {"10.0.0.1", "198.51.100.9, 10.0.0.2", "198.51.100.9"},  // a chain of trusted proxies
        {"10.0.0.1", "198.51.100.9,garbage", "10.0.0.1"},        // unparsable: the proxy itself
        {"10.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddress(ip::make_address(c.peer), c.forwarded, trusted).to_string(),
                  c.client)
            << c.peer << " / " << c.forwarded;
    }
}

TEST(ServerViewerFiles, PathsStayInsideTheViewerDirectory) {
    const std::filesystem::path dir = "/srv/viewer";
    EXPECT_EQ(viewerFile(dir, "/"), dir / "index.html");
    EXPECT_EQ(viewerFile(dir, "/app.js"), dir / "app.js");
    EXPECT_EQ(viewerFile(dir, "/img/logo.svg"), dir / "img/logo.svg");
    for (const char* bad : {"", "app.js", "/../etc/passwd", "/..", "/.env", "/img/../../x", "/a//b",
                            "/img/", "/a%2e%2e", "/a b", "/a\\b"}) {
        EXPECT_EQ(viewerFile(dir, bad), std::nullopt) << bad;
    }
    EXPECT_EQ(contentType("x/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(contentType("x/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentType("x/blob"), "application/octet-stream");
}

TEST(ServerStartup, ListenAddressesDatabaseUrlsAndTokens) {
    auto v4 = parseListen("127.0.0.1:8080");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->port(), 8080);
    auto v6 = parseListen("[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->address().is_v6());
    for (const char* bad :
         {"", "8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "host:80", "127.0.0.1:8x"}) {
        EXPECT_FALSE(parseListen(bad)) << bad;
    }
    auto sqlite = DatabaseUrl::parse("sqlite:/var/lib/halvane.db");
    ASSERT_TRUE(sqlite);
    EXPECT_EQ(sqlite->backend, Backend::sqlite);
    EXPECT_EQ(sqlite->connect, "/var/lib/halvane.db");
    auto pg = DatabaseUrl::parse("postgresql://u:p'w@db:5432/halvane?sslmode=require");
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->backend, Backend::postgresql);
    EXPECT_EQ(pg->connect,
              "dbname='halvane' user='u' password='p\\'w' port='5432' host='db' sslmode='require'");
    EXPECT_EQ(DatabaseUrl::parse("postgres://[::1]/x")->connect, "dbname='x' host='::1'");
    EXPECT_FALSE(DatabaseUrl::parse("postgresql://h/x?novalue"));
    EXPECT_FALSE(DatabaseUrl::parse("sqlite:"));
    EXPECT_FALSE(DatabaseUrl::parse("mysql://x"));

    auto token = randomHex(16);
    ASSERT_TRUE(token);
    EXPECT_TRUE(looksLikeToken(*token));
    EXPECT_NE(*token, *randomHex(16));
    EXPECT_FALSE(looksLikeToken(std::string(32, 'A')));
    EXPECT_FALSE(looksLikeToken(std::string(31, 'a')));
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
