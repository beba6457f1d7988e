// The server's pure parts on plain values: UTF-8, address ranges and forwarded addresses, viewer
// paths, start-up values.
#include <gtest/gtest.h>

#include "server/access_log.hpp"
#include "server/api.hpp"
#include "server/cidr.hpp"
#include "server/connection_table.hpp"
#include "server/key_limiter.hpp"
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

TEST(ServerForwardedFor, EveryLineIsJoinedInOrder) {
    RequestHeader request;
    EXPECT_EQ(forwardedFor(request), "");
    request.insert("X-Forwarded-For", "203.0.113.4");
    request.insert("Host", "x");
    request.insert("x-forwarded-for", "198.51.100.7, 10.0.0.2");
    EXPECT_EQ(forwardedFor(request), "203.0.113.4, 198.51.100.7, 10.0.0.2");
    std::vector<Cidr> trusted = {*Cidr::parse("10.0.0.0/8")};
    EXPECT_EQ(
        clientAddress(ip::make_address("10.0.0.1"), forwardedFor(request), trusted).to_string(),
        "198.51.100.7");
}

namespace {

struct FakeConnection : Sheddable {
    void shed() override { ++shed_; }
    int shed_ = 0;
};

}  // namespace

TEST(ServerConnectionTable, FullAddressOrServerShedsIdleKeepAliveFirst) {
    const auto a = ip::make_address("192.0.2.1");
    const auto b = ip::make_address("192.0.2.2");
    ConnectionTable table(/*total=*/4, /*perAddress=*/2);
    auto a1 = std::make_shared<FakeConnection>();
    auto a2 = std::make_shared<FakeConnection>();
    ASSERT_TRUE(table.admit(a));
    ASSERT_TRUE(table.admit(a));
    // The address is full and nothing of it is idle: refused, whatever room the server has.
    EXPECT_FALSE(table.admit(a));
    EXPECT_TRUE(table.admit(b));
    // One of a's goes idle: the next of a's takes its place, and it is told to go.
    table.idle(a1.get(), a, a1);
    EXPECT_TRUE(table.admit(a));
    EXPECT_EQ(a1->shed_, 1);
    table.release(a);  // a1 has gone
    EXPECT_EQ(table.open(), 3u);

    // The server is full (4): the oldest idle connection of any address goes.
    auto b1 = std::make_shared<FakeConnection>();
    EXPECT_TRUE(table.admit(b));
    table.idle(b1.get(), b, b1);
    table.idle(a2.get(), a, a2);
    const auto c = ip::make_address("192.0.2.3");
    EXPECT_TRUE(table.admit(c));
    EXPECT_EQ(b1->shed_, 1);
    EXPECT_EQ(a2->shed_, 0);
    // One that is busy again, or gone, is not shed.
    table.busy(a2.get());
    EXPECT_FALSE(table.admit(c));
    auto gone = std::make_shared<FakeConnection>();
    table.idle(gone.get(), a, gone);
    gone.reset();
    EXPECT_FALSE(table.admit(c));
}

TEST(ServerKeyLimiter, SubmissionsAMinuteAndBytesADay) {
    using namespace std::chrono_literals;
    KeyLimiter limiter(KeyLimits{2, 1000});
    const auto t0 = KeyLimiter::Clock::time_point{} + 1000h;
    EXPECT_EQ(limiter.take(1, 100, t0), std::nullopt);
    EXPECT_EQ(limiter.take(1, 100, t0), std::nullopt);
    // Two a minute: the third waits 30 s for the next.
    EXPECT_EQ(limiter.take(1, 100, t0), std::chrono::seconds(30));
    EXPECT_EQ(limiter.take(2, 100, t0), std::nullopt) << "keys are counted apart";
    EXPECT_EQ(limiter.take(1, 100, t0 + 30s), std::nullopt);
    // 300 of the day's 1000 bytes are spent: 800 more must wait for 100 to come back.
    auto delay = limiter.take(1, 800, t0 + 90s);
    ASSERT_TRUE(delay);
    EXPECT_NEAR(static_cast<double>(delay->count()), 8640 - 90, 1);
    // More than a day's worth never fits: come back in a day.
    EXPECT_EQ(limiter.take(3, 5000, t0), std::chrono::hours(24));
    limiter.addBytes(2, 900, t0);
    EXPECT_TRUE(limiter.take(2, 100, t0).has_value());

    KeyLimiter unlimited(KeyLimits{0, 0});
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(unlimited.take(1, 1 << 20, t0), std::nullopt);
}

TEST(ServerAccessLog, OneLineWithTokensCutAndControlBytesEscaped) {
    AccessEntry e;
    e.at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1765673400123);
    e.peer = ip::make_address("192.0.2.7");
    e.method = "GET";
    e.target = "/api/v1/view/0123456789abcdef0123456789abcdef?x=1";
    e.status = 200;
    e.bytes = 512;
    e.duration = std::chrono::microseconds(1234);
    EXPECT_EQ(formatAccessLine(e),
              "2025-12-14T00:50:00.123Z 192.0.2.7 GET /api/v1/view/012345... 200 512 1.2ms\n");
    EXPECT_EQ(loggedPath("/a b\x1b[2J\n"), "/a%20b%1B[2J%0A");
    EXPECT_EQ(loggedPath(""), "-");
    EXPECT_EQ(loggedPath("/healthz?key=secret"), "/healthz");
    EXPECT_EQ(loggedPath("/" + std::string(300, 'x')), "/" + std::string(199, 'x') + "...");
}
