// One quality host without ICMP: the HEAD probe against a loopback server, and the ping phase's
// counting and timing driven through the engine's delegate operations. Real echoes are for the
// lab tests.
#include "halvane/quality/detail/quality_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>

#include "halvane/platform/main_queue.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestHttpServer;
using Clock = std::chrono::system_clock;

namespace {

struct ProbeOutcome {
    bool completed = false;
    bool onMainQueue = false;
    int completions = 0;
    bool reachable = false;
    std::optional<std::string> ipAddress;
    std::chrono::steady_clock::duration took{};
};

// Probes `host` and waits (bounded) for its completion.
ProbeOutcome probe(const std::shared_ptr<QualityHost>& host) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto onMain = std::make_shared<std::atomic<bool>>(false);
    auto began = std::chrono::steady_clock::now();
    MainQueue::sync([&] {
        host->completion = [calls, onMain](const std::shared_ptr<QualityHost>&) {
            onMain->store(MainQueue::isCurrent());
            ++*calls;
        };
        host->checkHost();
    });
    ProbeOutcome out;
    out.completed = test::waitUntil([&] { return calls->load() > 0; }, 20s);
    out.took = std::chrono::steady_clock::now() - began;
    std::this_thread::sleep_for(50ms);  // a second completion would show up here
    MainQueue::sync([&] {
        out.completions = calls->load();
        out.onMainQueue = onMain->load();
        out.reachable = host->reachable;
        out.ipAddress = host->ipAddress;
    });
    return out;
}

std::shared_ptr<QualityHost> loopbackHost(std::uint16_t port) {
    auto host = QualityHost::create("127.0.0.1", "Loopback", "http");
    host->probePort = port;
    host->probeTimeout = 2s;
    return host;
}

// A host in the ping phase without a socket: its engine was never started, so the test plays
// the engine's reports itself.
struct PingingHost {
    std::shared_ptr<QualityHost> host = QualityHost::create("127.0.0.1", "Loopback", "http");
    std::atomic<int> completions{0};
    std::string completedWith;  // main queue

    explicit PingingHost(std::int64_t packets = 30) {
        MainQueue::sync([&] {
            host->reachable = true;
            host->setNumberOfPacketsToSend(packets);
            // Far apart: a test that plays the engine's start report sends once, by hand.
            host->sendInterval = 10s;
            host->makeSeries();
            host->pingCompletion = [this](const std::string& h) {
                completedWith = h;
                ++completions;
            };
        });
    }
    ~PingingHost() {
        MainQueue::sync([&] { host.reset(); });
    }
    void sent(std::uint16_t seq) {
        MainQueue::sync(
            [&] { series().newSimplePingDidSendPacketSequenceNumber(series().engine(), {}, seq); });
    }
    void replied(std::uint16_t seq) {
        MainQueue::sync([&] {
            series().newSimplePingDidReceivePingResponsePacketSequenceNumber(
                series().engine(), std::vector<std::uint8_t>(64), seq);
        });
    }
    PingSeries& series() { return *host->series; }
    template <class Fn>
    auto read(Fn fn) {
        decltype(fn(*host)) value;
        MainQueue::sync([&] { value = fn(*host); });
        return value;
    }
};

}  // namespace

TEST(QualityHostProbe, AnyHttpAnswerIsReachableAndNoAnswerIsNot) {
    struct Case {
        const char* name;
        TestHttpResponse answer;
        bool reachable;
        const char* outcome;  // the start of what the probe got
        const char* headOutcome;
    };
    TestHttpResponse hang;
    hang.hang = true;
    TestHttpResponse cut;
    cut.closeWithoutAnswer = true;
    const Case cases[] = {
        {"200", TestHttpResponse::text("", 200), true, "HTTP 200", "answered"},
        {"404", TestHttpResponse::text("", 404), true, "HTTP 404", "answered"},
        {"500", TestHttpResponse::text("", 500), true, "HTTP 500", "answered"},
        {"redirect to nowhere", TestHttpResponse::redirect("http://127.0.0.1:9/", 302), false, "",
         "no web answer"},
        {"closed without an answer", cut, false, "", "no web answer"},
        {"never answers", hang, false, "", "no web answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const TestHttpRequest&) { return c.answer; });
        auto host = loopbackHost(server.port());
        host->probeTimeout = 400ms;
        test::LogCapture log;
        ProbeOutcome out = probe(host);
        ASSERT_TRUE(out.completed);
        EXPECT_EQ(out.completions, 1);
        EXPECT_TRUE(out.onMainQueue);
        EXPECT_EQ(out.reachable, c.reachable);
        std::string outcome;
        QualityResult result;
        MainQueue::sync([&] {
            outcome = host->probeOutcome;
            result = host->qualityResult();
        });
        // The record says what the HEAD probe got, pinged or not.
        EXPECT_EQ(result.headOutcome, c.headOutcome);
        // The status, or the transport's reason for no answer (kept for the log).
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
        EXPECT_NE(outcome.rfind("HTTP ", 0) == 0, !c.reachable) << outcome;
        EXPECT_FALSE(outcome.empty());
        // The probe learns the address whatever the answer.
        EXPECT_EQ(out.ipAddress, "127.0.0.1");
        auto requests = server.requests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "HEAD");
        EXPECT_EQ(requests[0].target, "/");
        EXPECT_TRUE(log.contains("check host 127.0.0.1"));
        EXPECT_TRUE(log.contains(std::string("host 127.0.0.1 - reachable ") +
                                 (c.reachable ? "true" : "false")));
        MainQueue::sync([&] { host.reset(); });
    }
}

TEST(QualityHostProbe, TheRecordNamesTheProbeOutcome) {
    auto failed = [](HttpErrorCode code) {
        HttpResult r;
        r.error = HttpError{code, "x"};
        return r;
    };
    HttpResult answered;
    answered.response = HttpResponse{503, {}};
    struct Case {
        const char* name;
        HttpResult result;
        const char* outcome;
    } cases[] = {
        {"any status", answered, "answered"},
        {"name not resolved", failed(HttpErrorCode::cannotResolveHost), "not resolved"},
        {"time-out", failed(HttpErrorCode::timedOut), "no web answer"},
        {"refused", failed(HttpErrorCode::cannotConnect), "no web answer"},
        {"TLS", failed(HttpErrorCode::tls), "no web answer"},
        {"reset", failed(HttpErrorCode::transport), "no web answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QualityHost::headOutcomeOf(c.result), c.outcome);
    }
    // Before any probe the record has no outcome to give.
    auto host = QualityHost::create("192.0.2.1", "Lab", "https");
    MainQueue::sync([&] {
        EXPECT_EQ(host->qualityResult().headOutcome, std::nullopt);
        host.reset();
    });
}

TEST(QualityHostProbe, ASilentServerIsUnreachableOnlyAfterTheProbeTimeOut) {
    TestHttpResponse hang;
    hang.hang = true;
    TestHttpServer server([&](const TestHttpRequest&) { return hang; });
    auto host = loopbackHost(server.port());
    host->probeTimeout = 700ms;
    ProbeOutcome out = probe(host);
    ASSERT_TRUE(out.completed);
    EXPECT_FALSE(out.reachable);
    EXPECT_GE(out.took, 690ms);
    MainQueue::sync([&] { host.reset(); });
}

TEST(QualityHostProbe, ARefusedConnectionIsUnreachable) {
    std::uint16_t port = 0;
    {
        TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse::text(""); });
        port = server.port();
    }  // closed: the port now refuses
    auto host = loopbackHost(port);
    ProbeOutcome out = probe(host);
    ASSERT_TRUE(out.completed);
    EXPECT_FALSE(out.reachable);
    EXPECT_EQ(out.ipAddress, "127.0.0.1");
    MainQueue::sync([&] { host.reset(); });
}

TEST(QualityHostProbe, AResetHostDropsTheAnswerOfItsEarlierProbe) {
    TestHttpResponse slow = TestHttpResponse::text("", 200);
    slow.delay = 300ms;
    TestHttpServer server([&](const TestHttpRequest&) { return slow; });
    auto host = loopbackHost(server.port());
    std::atomic<int> calls{0};
    MainQueue::sync([&] {
        host->completion = [&](const std::shared_ptr<QualityHost>&) { ++calls; };
        host->checkHost();
        host->reset();
        host->completion = [&](const std::shared_ptr<QualityHost>&) { ++calls; };
    });
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.load(), 0);
    MainQueue::sync([&] {
        EXPECT_FALSE(host->reachable);
        EXPECT_FALSE(host->ipAddress);
        host.reset();
    });
}

TEST(QualityHostProbe, TheUrlIsSchemeHostAndPortWithIPv6LiteralsInBrackets) {
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::uint16_t> port;
        const char* url;
    };
    const Case cases[] = {
        {"https", "8.8.8.8", std::nullopt, "https://8.8.8.8"},
        {"http", "router.home.arpa", std::nullopt, "http://router.home.arpa"},
        {"http", "10.0.0.1", 8080, "http://10.0.0.1:8080"},
        {"https", "2001:db8::53", std::nullopt, "https://[2001:db8::53]"},
        {"http", "::1", 81, "http://[::1]:81"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QualityHost::probeUrl(c.scheme, c.host, c.port), c.url) << c.url;
}

TEST(QualityHostPing, StartPingOnAnUnreachableOrStoppedHostSendsNothing) {
    struct Case {
        const char* name;
        bool reachable;
        bool stopped;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unreachable",
         false,
         false,
         {"start ping for 127.0.0.1 reachable status false",
          "Skip host 127.0.0.1 becasue is reachable status is false"}},
        {"stopped", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = QualityHost::create("127.0.0.1", std::nullopt, "http");
        std::atomic<int> completions{0};
        test::LogCapture log;
        MainQueue::sync([&] {
            host->reachable = c.reachable;
            host->isStoped = c.stopped;
            host->pingCompletion = [&](const std::string&) { ++completions; };
            host->startPing();
        });
        std::this_thread::sleep_for(50ms);
        MainQueue::sync([&] {
            EXPECT_EQ(host->series, nullptr);
            host.reset();
        });
        EXPECT_EQ(completions.load(), 0);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(QualityHostPing, CountsSendsAndRepliesAndStopsOnTheReportAfterTheLast) {
    PingingHost p(3);
    test::LogCapture log;
    // A reply before any send report adds nothing.
    p.replied(0);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.series->replies.size(); }), 0u);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.dropedPacketCount(); }), 3);
    for (std::uint16_t seq = 0; seq < 3; ++seq)
        p.sent(seq);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.sentPacketCount(); }), 3);
    EXPECT_EQ(log.count("contiune 127.0.0.1"), 3);
    // Five replies to three requests (duplicates): every one gives a value, the counter stops
    // at 0.
    for (std::uint16_t seq : {0, 1, 1, 2, 2})
        p.replied(seq);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.series->replies.size(); }), 5u);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.dropedPacketCount(); }), 0);
    EXPECT_EQ(p.completions.load(), 0);
    // The report of the fourth request ends the phase, and only once.
    p.sent(3);
    p.sent(4);
    EXPECT_EQ(p.completions.load(), 1);
    EXPECT_EQ(p.read([](QualityHost& h) { return h.sentPacketCount(); }), 3);
    EXPECT_EQ(p.read([&](QualityHost&) { return p.completedWith; }), "127.0.0.1");
    EXPECT_TRUE(log.contains("stop"));
    QualityResult r = p.read([](QualityHost& h) { return h.qualityResult(); });
    EXPECT_EQ(r.packetsDropped, 0);
    EXPECT_EQ(r.numPacketsSent, 3);
    EXPECT_EQ(r.pingValues.size(), 5u);
}

TEST(QualityHostPing, ASendFailureEndsThePhaseOnceWithWhatWasGathered) {
    PingingHost p;
    p.sent(0);
    p.replied(0);
    test::LogCapture log;
    MainQueue::sync([&] {
        // The engine has no socket: the first request (queued by the start report) fails.
        p.series().newSimplePingDidStartWithAddress(p.series().engine(), SocketAddress());
        EXPECT_TRUE(p.series().isSending());
    });
    ASSERT_TRUE(test::waitUntil([&] { return p.completions.load() == 1; }));
    EXPECT_TRUE(log.contains("failed to send packets NSPOSIXErrorDomain error 9 (no socket)"))
        << ::testing::PrintToString(log.lines());
    MainQueue::sync([&] {
        EXPECT_FALSE(p.series().isSending());
        EXPECT_EQ(p.series().replies.size(), 1u);
        EXPECT_EQ(p.host->dropedPacketCount(), 29);
        // An engine failure after the end reports nothing more.
        p.series().newSimplePingDidFailWithError(p.series().engine(), Error::posix(5));
    });
    EXPECT_EQ(p.completions.load(), 1);
}

// An engine failure ends the phase once. Before the engine's start report, a POSIX failure is the
// socket it could not open: logged with what to change, and kept for the service to report.
TEST(QualityHostPing, AnEngineFailureEndsThePhaseAndASocketFailureIsKept) {
    const std::string kNoRight =
        "cannot ping 127.0.0.1: cannot open an ICMP socket: Operation not permitted (ping "
        "sockets need a group in net.ipv4.ping_group_range, raw sockets need CAP_NET_RAW)";
    struct Case {
        const char* name;
        bool started;  // the engine reported its start (and one request) first
        Error error;
        std::optional<Error> socketError;
        std::optional<std::string> line;
        QualityResult result;
    };
    const Case cases[] = {
        {"name not resolvable for ICMP",
         false,
         Error::cfNetwork(Error::kCFHostErrorUnknown),
         std::nullopt,
         std::nullopt,
         {"Loopback", "127.0.0.1", 0, 0, {}}},
        {"no right to an ICMP socket",
         false,
         Error::posix(EPERM),
         Error::posix(EPERM),
         kNoRight,
         {"Loopback", "127.0.0.1", 0, 0, {}}},
        // Public code 43, which strerror() would call "Identifier removed".
        {"an address of no family the engine can use",
         false,
         Error::posix(errc::badFamily),
         Error::posix(errc::badFamily),
         "cannot ping 127.0.0.1: cannot open an ICMP socket: address family neither IPv4 nor "
         "IPv6",
         {"Loopback", "127.0.0.1", 0, 0, {}}},
        {"a read failed after one request",
         true,
         Error::posix(EIO),
         std::nullopt,
         std::nullopt,
         {"Loopback", "127.0.0.1", 30, 30, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PingingHost p;
        test::LogCapture log;
        MainQueue::sync([&] {
            if (c.started) {
                p.series().newSimplePingDidStartWithAddress(p.series().engine(), SocketAddress());
                p.series().newSimplePingDidSendPacketSequenceNumber(p.series().engine(), {}, 0);
            }
            p.series().newSimplePingDidFailWithError(p.series().engine(), c.error);
        });
        EXPECT_EQ(p.completions.load(), 1);
        EXPECT_EQ(p.read([](QualityHost& h) { return h.pingSocketError; }), c.socketError);
        EXPECT_EQ(log.containsPrefix("cannot ping "), c.line.has_value())
            << ::testing::PrintToString(log.lines());
        if (c.line) {
            EXPECT_TRUE(log.contains(*c.line)) << ::testing::PrintToString(log.lines());
        }
        EXPECT_EQ(p.read([](QualityHost& h) { return h.qualityResult(); }), c.result);
    }
}

TEST(QualityHostResult, NameAddressAndCountsFollowTheHost) {
    struct Case {
        const char* name;
        std::optional<std::string> hostName;
        std::optional<std::string> ipAddress;
        std::string dnsName;
        std::string dnsIP;
    };
    const Case cases[] = {
        {"no name, probe never answered", std::nullopt, std::nullopt, "Unknown", "dns.example"},
        {"name did not resolve", "Lab DNS", "", "Lab DNS", ""},
        {"resolved", "Lab DNS", "192.0.2.53", "Lab DNS", "192.0.2.53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = QualityHost::create("dns.example", c.hostName, "https");
        MainQueue::sync([&] {
            host->ipAddress = c.ipAddress;
            host->makeSeries();
            host->series->sentCount = 12;  // not what is reported as sent
            host->series->missingCount = 7;
            const auto sent = Clock::now();
            host->series->replies = {{0, sent, sent + 1500us}, {1, sent, sent + 2250us}};
            QualityResult r = host->qualityResult();
            EXPECT_EQ(r, (QualityResult{c.dnsName, c.dnsIP, 7, 30, {1.5f, 2.25f}}));
            host.reset();
        });
    }
}
