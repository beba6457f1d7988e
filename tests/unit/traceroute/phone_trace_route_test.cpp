// The traceroute engine's probe loop against scripted sockets: which hops are reported, when the
// trace ends, and what each probe looks like. The lab runs the same engine over real routers.
#include "halvane/traceroute/phone_trace_route.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/traceroute/detail/p_net_queue.hpp"
#include "halvane/traceroute/unreachable_answer.hpp"
#include "tests/support/scripted_trace_socket.hpp"
#include "tests/support/trace_recorder.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::ProbeAnswer;

namespace {

const std::string kHost = "192.0.2.9";

std::string router(int ttl) {
    return "198.51.100." + std::to_string(ttl);
}

// What a hop record says, in short: who answered, the status, how many probes were answered.
struct HopShape {
    std::string ip;  // "" when none
    int status = 0;
    int answered = 0;
    bool operator==(const HopShape&) const = default;
};

void PrintTo(const HopShape& s, std::ostream* os) {
    *os << "{" << (s.ip.empty() ? "-" : s.ip) << " status " << s.status << " answered "
        << s.answered << "}";
}

std::vector<HopShape> shapes(const std::vector<PTracerRouteResModel>& hops) {
    std::vector<HopShape> out;
    for (const auto& hop : hops) {
        int answered = 0;
        for (double d : hop.durations)
            answered += d > 0 ? 1 : 0;
        out.push_back({hop.ip.value_or(""), hop.status, answered});
    }
    return out;
}

std::vector<HopShape> silentHops(int count) {
    return std::vector<HopShape>(static_cast<std::size_t>(count), HopShape{"", 0, 0});
}

std::vector<HopShape> operator+(std::vector<HopShape> a, const std::vector<HopShape>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One engine on a scripted network.
struct ScriptedTrace {
    ScriptedTrace() {
        tracer->delegate = recorder;
        tracer->socketFactory = test::ScriptedTraceSocket::factory(script, log);
    }
    // Starts the trace and waits for its end.
    void run(const std::string& host = kHost) {
        tracer->startTracerouteHost(host);
        ASSERT_TRUE(recorder->waitForFinish(10s)) << "the trace did not end";
    }

    std::shared_ptr<test::TraceScript> script = std::make_shared<test::TraceScript>();
    std::shared_ptr<test::TraceSocketLog> log = std::make_shared<test::TraceSocketLog>();
    std::shared_ptr<test::TraceRecorder> recorder = std::make_shared<test::TraceRecorder>();
    std::shared_ptr<PhoneTraceRoute> tracer = PhoneTraceRoute::init();
};

// Waits until everything queued on the trace queue so far has run.
bool drainTraceQueue() {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    PNetQueue::pnet_trace_async([drained] { drained->set_value(); });
    return done.wait_for(10s) == std::future_status::ready;
}

}  // namespace

TEST(PhoneTraceRoute, HopsReportedAndWhereTheTraceEnds) {
    using Answer = std::function<ProbeAnswer(int ttl, int probe)>;
    struct Row {
        std::string name;
        Answer answer;
        std::vector<HopShape> hops;
        std::size_t probes;
    };
    const HopShape destination{kHost, 1, 5};
    auto routers = [](int first, int last) {
        std::vector<HopShape> out;
        for (int ttl = first; ttl <= last; ++ttl)
            out.push_back({router(ttl), 0, 5});
        return out;
    };
    const Row rows[] = {
        {"destination one hop away",
         [](int, int) { return ProbeAnswer::destination(kHost); },
         {destination},
         5},
        {"four routers, then nothing: the 26th silent probe in a row (hop 10) ends it",
         [](int ttl, int) {
             return ttl <= 4 ? ProbeAnswer::router(router(ttl)) : ProbeAnswer::none();
         },
         routers(1, 4) + silentHops(5) + std::vector<HopShape>{{"", 1, 0}}, 46},
        {"no answer at all: the 25th probe (hop 5) ends it",
         [](int, int) { return ProbeAnswer::none(); },
         silentHops(4) + std::vector<HopShape>{{"", 1, 0}}, 25},
        {"routers that never stop: 30 hops",
         [](int ttl, int) { return ProbeAnswer::router(router(ttl)); }, routers(1, 30), 150},
        {"a silent router on the way",
         [](int ttl, int) {
             return ttl == 1   ? ProbeAnswer::router(router(1))
                    : ttl == 2 ? ProbeAnswer::none()
                               : ProbeAnswer::destination(kHost);
         },
         routers(1, 1) + silentHops(1) + std::vector<HopShape>{destination}, 15},
        {"an answer resets the silent count",
         [](int ttl, int) {
             return ttl == 5 ? ProbeAnswer::router(router(5)) : ProbeAnswer::none();
         },
         silentHops(4) + routers(5, 5) + silentHops(5) + std::vector<HopShape>{{"", 1, 0}}, 51},
        {"a send that fails ends its hop early; the trace goes on",
         [](int ttl, int) {
             return ttl == 1   ? ProbeAnswer::router(router(1))
                    : ttl == 2 ? ProbeAnswer{ProbeAnswer::sendFails, "", {}, {}}
                               : ProbeAnswer::destination(kHost);
         },
         routers(1, 1) + silentHops(1) + std::vector<HopShape>{destination}, 11},
        {"only the hop's last probe decides; the last answer names the hop",
         [](int ttl, int probe) {
             return ttl == 1 && probe == 0 ? ProbeAnswer::destination(kHost)
                    : ttl == 1             ? ProbeAnswer::router(router(1))
                                           : ProbeAnswer::destination(kHost);
         },
         std::vector<HopShape>{{router(1), 1, 5}, destination}, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTrace trace;
        trace.script->answer = row.answer;
        trace.run();
        EXPECT_EQ(shapes(trace.recorder->hops()), row.hops);
        EXPECT_EQ(trace.log->probeCount(), row.probes);
        EXPECT_EQ(trace.recorder->finishes(), 1);
        EXPECT_FALSE(trace.recorder->hopAfterFinish());
        EXPECT_FALSE(trace.tracer->isTracert());
        EXPECT_EQ(trace.log->closed, 1);
        for (const auto& hop : trace.recorder->hops())
            EXPECT_EQ(hop.dstIp, kHost);
    }
}

TEST(PhoneTraceRoute, AnswersThatAreNeitherCountAsAnAnswerAndRecordNothing) {
    // An echo reply from someone else, a time exceeded from the destination itself and an
    // unreachable that quotes no probe: none names the hop, none counts as silence, none ends
    // the trace.
    ScriptedTrace trace;
    const std::vector<std::uint8_t> unreachable = {
        icmp::kTypeDestinationUnreachable, 1, 0, 0, 0, 0, 0, 0};
    trace.script->answer = [&](int ttl, int) {
        switch (ttl) {
            case 1:
                return ProbeAnswer::destination("203.0.113.7");
            case 2:
                return ProbeAnswer::router(kHost);
            case 3:
                return ProbeAnswer{ProbeAnswer::otherMessage, router(3), {}, unreachable};
            case 4:
                return ProbeAnswer::none();
            default:
                return ProbeAnswer::destination(kHost);
        }
    };
    trace.run();
    const auto expected = silentHops(4) + std::vector<HopShape>{{kHost, 1, 5}};
    EXPECT_EQ(shapes(trace.recorder->hops()), expected);
}

TEST(PhoneTraceRoute, EachHopHasItsTTLAndItsOwnProbe) {
    ScriptedTrace trace;
    trace.script->answer = [](int ttl, int) {
        return ttl < 3 ? ProbeAnswer::router(router(ttl)) : ProbeAnswer::destination(kHost);
    };
    trace.run();
    std::lock_guard lock(trace.log->mutex);
    ASSERT_EQ(trace.log->probes.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        const int ttl = static_cast<int>(i / 5) + 1;
        SCOPED_TRACE("probe " + std::to_string(i));
        EXPECT_EQ(trace.log->probeTTLs[i], ttl);
        EXPECT_EQ(trace.log->destinations[i], kHost);
        const auto& probe = trace.log->probes[i];
        // 8 bytes: echo request, code 0, identifier ttl + 5000, sequence ttl, valid checksum.
        ASSERT_EQ(probe.size(), 8u);
        EXPECT_EQ(probe[0], icmp::kTypeEchoRequest);
        EXPECT_EQ(probe[1], 0);
        EXPECT_EQ(probe[4] << 8 | probe[5], ttl + 5000);
        EXPECT_EQ(probe[6] << 8 | probe[7], ttl);
        EXPECT_EQ(icmp::checksum(probe), 0);
    }
    EXPECT_EQ(trace.log->opened, 1);
}

TEST(PhoneTraceRoute, DurationsAndTheTextForm) {
    ScriptedTrace trace;
    trace.script->answer = [](int ttl, int probe) {
        if (ttl == 2)
            return ProbeAnswer::destination(kHost, 3000us);
        // Hop 1: two silent probes, then answers after 12.345 ms; the last arrives "before" it
        // was sent (a late answer that waited in the socket) and counts from when it is read.
        if (probe < 2)
            return ProbeAnswer::none();
        if (probe == 4)
            return ProbeAnswer::router(router(1), -5000us);
        return ProbeAnswer::router(router(1), 12345us);
    };
    trace.run();
    auto hops = trace.recorder->hops();
    ASSERT_EQ(hops.size(), 2u);
    const auto& first = hops[0];
    EXPECT_EQ(first.count, 5);
    EXPECT_EQ(first.durations[0], 0.0);
    EXPECT_EQ(first.durations[1], 0.0);
    EXPECT_NEAR(first.durations[2], 0.012345, 1e-9);
    EXPECT_NEAR(first.durations[3], 0.012345, 1e-9);
    EXPECT_GT(first.durations[4], 0.0);
    EXPECT_LT(first.durations[4], 1.0);
    auto shown = first;  // with a fixed last slot, for a fixed text
    shown.durations[4] = 0.0;
    EXPECT_EQ(shown.description(),
              "seq:1 , dstIp:192.0.2.9, routeIp:198.51.100.1, "
              "durations:* *  12.345ms 12.345ms*  , status:0");
    EXPECT_EQ(hops[1].description(),
              "seq:2 , dstIp:192.0.2.9, routeIp:192.0.2.9, durations: 3.000ms 3.000ms 3.000ms "
              "3.000ms 3.000ms , status:1");
}

TEST(PhoneTraceRoute, TextFormOfAHopWithoutAnswer) {
    PTracerRouteResModel hop(10, 5);
    hop.dstIp = kHost;
    hop.status = 1;
    EXPECT_EQ(hop.description(),
              "seq:10 , dstIp:192.0.2.9, routeIp:(null), durations:* * * * *  , status:1");
    PTracerRouteResModel mixed(3, 3);
    mixed.durations = {0, 0, 0.012345};
    EXPECT_EQ(mixed.durationsDescription(), "* *  12.345ms");
}

TEST(PhoneTraceRoute, StopDuringAHopEndsAfterTheCurrentProbe) {
    ScriptedTrace trace;
    trace.script->silenceTakes = 100ms;
    trace.script->answer = [](int ttl, int) {
        return ttl < 3 ? ProbeAnswer::router(router(ttl)) : ProbeAnswer::none();
    };
    trace.tracer->startTracerouteHost(kHost);
    ASSERT_TRUE(trace.recorder->waitForHops(2, 10s));
    std::this_thread::sleep_for(150ms);  // into hop 3's second probe
    trace.tracer->stopTracert();
    ASSERT_TRUE(trace.recorder->waitForFinish(10s));
    auto hops = trace.recorder->hops();
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[2].hop, 3);
    EXPECT_FALSE(hops[2].ip);
    EXPECT_EQ(hops[2].status, 0);
    EXPECT_LT(trace.log->probeCount(), 15u);
    EXPECT_EQ(trace.recorder->finishes(), 1);
    EXPECT_FALSE(trace.tracer->isTracert());
}

TEST(PhoneTraceRoute, StoppedBeforeItsTurnEndsWithoutAWord) {
    // Hold the trace queue so the engine waits its turn there.
    std::promise<void> release;
    auto held = release.get_future().share();
    PNetQueue::pnet_trace_async([held] { held.wait_for(10s); });
    ScriptedTrace trace;
    trace.script->answer = [](int, int) { return ProbeAnswer::destination(kHost); };
    trace.tracer->startTracerouteHost(kHost);
    EXPECT_TRUE(trace.tracer->isTracert());
    trace.tracer->stopTracert();
    release.set_value();
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(trace.recorder->finishes(), 0);
    EXPECT_TRUE(trace.recorder->hops().empty());
    EXPECT_EQ(trace.log->opened, 0);
}

TEST(PhoneTraceRoute, WithoutASocketOnlyTheFinishIsReported) {
    ScriptedTrace trace;
    trace.script->openError = EACCES;
    trace.run();
    EXPECT_TRUE(trace.recorder->hops().empty());
    EXPECT_EQ(trace.recorder->finishes(), 1);
    EXPECT_EQ(trace.tracer->socketError(), EACCES);
    EXPECT_FALSE(trace.tracer->isTracert());
}

TEST(PhoneTraceRoute, TracesRunOneAfterAnotherAndEachEngineTracesOnce) {
    // Two engines on one socket log: every probe of the first comes before any of the second.
    auto log = std::make_shared<test::TraceSocketLog>();
    auto script = std::make_shared<test::TraceScript>();
    script->silenceTakes = 5ms;
    script->answer = [](int ttl, int) {
        return ttl < 3 ? ProbeAnswer::none() : ProbeAnswer::destination(kHost);
    };
    auto second = std::make_shared<test::TraceScript>(*script);
    second->answer = [](int, int) { return ProbeAnswer::destination("192.0.2.10"); };
    std::vector<std::shared_ptr<test::TraceRecorder>> recorders;
    std::vector<std::shared_ptr<PhoneTraceRoute>> tracers;
    for (const auto& [s, host] :
         {std::pair{script, kHost}, std::pair{second, std::string("192.0.2.10")}}) {
        auto tracer = PhoneTraceRoute::init();
        recorders.push_back(std::make_shared<test::TraceRecorder>());
        tracer->delegate = recorders.back();
        tracer->socketFactory = test::ScriptedTraceSocket::factory(s, log);
        tracer->startTracerouteHost(host);
        tracer->startTracerouteHost(host);  // ignored: an engine traces once
        tracers.push_back(tracer);
    }
    for (auto& recorder : recorders)
        ASSERT_TRUE(recorder->waitForFinish(10s));
    ASSERT_TRUE(drainTraceQueue());
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->opened, 2);
    std::vector<std::string> expected(15, kHost);
    expected.insert(expected.end(), 5, "192.0.2.10");
    EXPECT_EQ(log->destinations, expected);
    EXPECT_EQ(recorders[0]->finishes(), 1);
    EXPECT_EQ(recorders[1]->finishes(), 1);
}

// traceroute -I stops at !N, !H, !X: so does the engine, after the hop that answered so, which
// stays in the result with its times and the code.
TEST(PhoneTraceRoute, DestinationUnreachableEndsTheTraceAfterThatHop) {
    for (std::uint8_t code : {0, 1, 13}) {
        SCOPED_TRACE(int(code));
        ScriptedTrace trace;
        trace.script->answer = [&](int ttl, int) {
            return ttl == 1 ? ProbeAnswer::router(router(1))
                            : ProbeAnswer::unreachableFrom(router(2), code);
        };
        trace.run();
        const std::vector<HopShape> expected = {{router(1), 0, 5}, {router(2), 0, 5}};
        auto hops = trace.recorder->hops();
        EXPECT_EQ(shapes(hops), expected);
        ASSERT_EQ(hops.size(), 2u);
        EXPECT_FALSE(hops[0].unreachableCode);
        EXPECT_EQ(hops[1].unreachableCode, code);
        EXPECT_EQ(trace.log->probeCount(), 10u);
        EXPECT_EQ(trace.recorder->finishes(), 1);
    }
}

TEST(PhoneTraceRoute, AnUnreachableAboutAnotherDestinationDoesNotEndIt) {
    // A raw socket sees every ICMP error of the host: one about someone else's packet is
    // "anything else", as before.
    ScriptedTrace trace;
    trace.script->answer = [&](int ttl, int) {
        return ttl == 1 ? ProbeAnswer::unreachableFrom(router(1), 1, "203.0.113.50")
                        : ProbeAnswer::destination(kHost);
    };
    trace.run();
    const std::vector<HopShape> expected = {{"", 0, 0}, {kHost, 1, 5}};
    EXPECT_EQ(shapes(trace.recorder->hops()), expected);
}

namespace {

// An unreachable as a router sends it about our probe to 192.0.2.9: outer IPv4 header, ICMP
// error header (type 3, code 1), the quoted IPv4 header, the quoted echo request.
std::vector<std::uint8_t> unreachableDatagram() {
    std::vector<std::uint8_t> d = {
        0x45, 0, 0, 56, 0, 0, 0, 0, 64, 1, 0, 0, 198, 51, 100, 1,  10,  0, 0, 10,  // outer
        3,    1, 0, 0,  0, 0, 0, 0,                                                // error header
        0x45, 0, 0, 28, 0, 0, 0, 0, 1,  1, 0, 0, 10,  0,  0,   10, 192, 0, 2, 9,   // quoted IPv4
        8,    0, 0, 0,  0, 1, 0, 1,                                                // quoted echo
    };
    return d;
}

}  // namespace

TEST(UnreachableAnswer, OnlyAnUnreachableAboutOurProbeCounts) {
    in_addr destination{};
    inet_pton(AF_INET, "192.0.2.9", &destination);
    EXPECT_EQ(unreachableCodeForProbe(unreachableDatagram(), destination), 1);
    struct Case {
        const char* why;
        std::size_t offset;  // byte to overwrite, or the length to cut to with cut
        std::uint8_t value;
        bool cut;
    } cases[] = {
        {"time exceeded instead", 20, 11, false},
        {"echo reply instead", 20, 0, false},
        {"quoted datagram not IPv4", 28, 0x65, false},
        {"quoted header length below 20", 28, 0x44, false},
        {"quoted protocol UDP", 37, 17, false},
        {"quoted destination another host", 47, 10, false},
        {"quoted message an echo reply", 48, 0, false},
        {"cut inside the quoted header", 40, 0, true},
        {"cut before the quoted message", 48, 0, true},
        {"cut inside the error header", 24, 0, true},
        {"outer datagram not ICMP", 9, 6, false},
    };
    for (const auto& c : cases) {
        auto d = unreachableDatagram();
        if (c.cut) {
            d.resize(c.offset);
        } else {
            d[c.offset] = c.value;
        }
        EXPECT_FALSE(unreachableCodeForProbe(d, destination)) << c.why;
    }
}

TEST(UnreachableAnswer, MarkersAreTraceroutes) {
    const std::pair<std::uint8_t, const char*> rows[] = {
        {0, "!N"},  {1, "!H"},  {2, "!P"},  {3, ""},       {4, "!F"},
        {5, "!S"},  {6, "!N"},  {7, "!H"},  {9, "!X"},     {10, "!X"},
        {13, "!X"}, {14, "!V"}, {15, "!C"}, {16, "!<16>"}, {255, "!<255>"},
    };
    for (const auto& [code, marker] : rows)
        EXPECT_EQ(unreachableMarker(code), marker) << int(code);
}
