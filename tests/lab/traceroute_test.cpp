// The traceroute engine and service over the lab's routed path (tests/lab/topology.sh): the
// router, transit routers t1 to t3, "inet" answering four hops away, "void" never answering
// behind four answering routers, "quiet" forwarding without a word before "behind". The runner
// repeats all of it with ping sockets and with raw sockets.
#include <gtest/gtest.h>

#include <future>

#include "halvane/platform/main_queue.hpp"
#include "halvane/traceroute/detail/p_net_queue.hpp"
#include "halvane/traceroute/detail/traceroute_service.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/trace_recorder.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

struct Traced {
    std::shared_ptr<test::TraceRecorder> recorder = std::make_shared<test::TraceRecorder>();
    std::shared_ptr<PhoneTraceRoute> tracer = PhoneTraceRoute::init();
};

// Traces `host` with probes that wait `timeout` for their answer; returns once it has ended.
Traced trace(const std::string& host, std::chrono::milliseconds timeout) {
    Traced t;
    t.tracer->delegate = t.recorder;
    t.tracer->receiveTimeout = timeout;
    t.tracer->startTracerouteHost(host);
    EXPECT_TRUE(t.recorder->waitForFinish(60s)) << "the trace to " << host << " did not end";
    return t;
}

bool drainTraceQueue() {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    PNetQueue::pnet_trace_async([drained] { drained->set_value(); });
    bool ok = done.wait_for(30s) == std::future_status::ready;
    MainQueue::sync([] {});
    return ok;
}

// A hop answered by `address` on all five probes, taken for the destination or not.
void expectAnswered(const PTracerRouteResModel& hop, const std::string& address, int status) {
    SCOPED_TRACE("hop " + std::to_string(hop.hop));
    EXPECT_EQ(hop.ip, address);
    EXPECT_EQ(hop.status, status);
    ASSERT_EQ(hop.durations.size(), 5u);
    for (double seconds : hop.durations) {
        EXPECT_GT(seconds, 0.0);
        EXPECT_LT(seconds, 0.2);  // a lab link: well below the time-out
    }
}

void expectSilent(const PTracerRouteResModel& hop, int status) {
    SCOPED_TRACE("hop " + std::to_string(hop.hop));
    EXPECT_FALSE(hop.ip) << *hop.ip;
    EXPECT_EQ(hop.status, status);
    for (double seconds : hop.durations)
        EXPECT_EQ(seconds, 0.0);
}

}  // namespace

TEST(PhoneTraceRouteLab, DestinationFourHopsAwayAnswers) {
    Traced t = trace(lab::host("inet"), 1000ms);
    EXPECT_EQ(t.tracer->host(), lab::ipv4("inet"));  // the name, resolved
    auto hops = t.recorder->hops();
    ASSERT_EQ(hops.size(), 4u);
    const std::string routers[] = {lab::ipv4("router"), lab::ipv4("t1"), lab::ipv4("t2")};
    for (int i = 0; i < 3; ++i)
        expectAnswered(hops[i], routers[i], 0);
    expectAnswered(hops[3], lab::ipv4("inet"), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(hops[i].hop, i + 1);
        EXPECT_EQ(hops[i].dstIp, lab::ipv4("inet"));
    }
    EXPECT_EQ(t.recorder->finishes(), 1);
    EXPECT_FALSE(t.tracer->isTracert());
}

TEST(PhoneTraceRouteLab, ARouterWithoutTimeExceededIsASilentHop) {
    Traced t = trace(lab::host("behind"), 300ms);
    auto hops = t.recorder->hops();
    ASSERT_EQ(hops.size(), 4u);
    expectAnswered(hops[0], lab::ipv4("router"), 0);
    expectAnswered(hops[1], lab::ipv4("t1"), 0);
    expectSilent(hops[2], 0);
    expectAnswered(hops[3], lab::ipv4("behind"), 1);
    EXPECT_EQ(t.recorder->finishes(), 1);
}

TEST(PhoneTraceRouteLab, ADestinationThatNeverAnswersEndsAtThe26thSilentProbe) {
    Traced t = trace(lab::ipv4("void"), 200ms);
    auto hops = t.recorder->hops();
    ASSERT_EQ(hops.size(), 10u);
    const std::string routers[] = {lab::ipv4("router"), lab::ipv4("t1"), lab::ipv4("t2"),
                                   lab::ipv4("t3")};
    for (int i = 0; i < 4; ++i)
        expectAnswered(hops[i], routers[i], 0);
    for (int i = 4; i < 9; ++i)
        expectSilent(hops[i], 0);
    expectSilent(hops[9], 1);  // taken for the destination
    EXPECT_EQ(hops[9].hop, 10);
    EXPECT_EQ(hops[9].dstIp, lab::ipv4("void"));
    EXPECT_EQ(t.recorder->finishes(), 1);
}

TEST(PhoneTraceRouteLab, DestinationUnreachableEndsTheTraceAtTheRouterThatSaysSo) {
    // The router answers "network unreachable" for netunreach, "host unreachable" for
    // unreachable, once a probe gets past its TTL check: time exceeded at hop 1, the
    // unreachable at hop 2, which ends the trace and keeps the router and its times.
    const std::pair<std::string, std::uint8_t> rows[] = {{"netunreach", 0}, {"unreachable", 1}};
    for (const auto& [node, code] : rows) {
        SCOPED_TRACE(node);
        Traced t = trace(lab::ipv4(node), 1000ms);
        ASSERT_TRUE(drainTraceQueue());
        auto hops = t.recorder->hops();
        ASSERT_EQ(hops.size(), 2u);
        expectAnswered(hops[0], lab::ipv4("router"), 0);
        EXPECT_FALSE(hops[0].unreachableCode);
        expectAnswered(hops[1], lab::ipv4("router"), 0);
        EXPECT_EQ(hops[1].unreachableCode, code);
        EXPECT_EQ(t.recorder->finishes(), 1);
    }
}

TEST(PhoneTraceRouteLab, ANameThatDoesNotResolveOnlyFinishes) {
    Traced t = trace(lab::value("UNRESOLVABLE_HOST"), 1000ms);
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(t.recorder->finishes(), 1);
    EXPECT_TRUE(t.recorder->hops().empty());
    EXPECT_FALSE(t.tracer->isTracert());
}

TEST(PhoneTraceRouteLab, StopDuringTheSilentHopEndsAfterTheCurrentProbe) {
    Traced t;
    t.tracer->delegate = t.recorder;
    t.tracer->startTracerouteHost(lab::ipv4("behind"));  // one-second probes
    ASSERT_TRUE(t.recorder->waitForHops(2, 10s));
    std::this_thread::sleep_for(300ms);  // inside hop 3's first probe
    t.tracer->stopTracert();
    ASSERT_TRUE(t.recorder->waitForFinish(3s));
    ASSERT_TRUE(drainTraceQueue());
    auto hops = t.recorder->hops();
    ASSERT_EQ(hops.size(), 3u);
    expectSilent(hops[2], 0);
    EXPECT_EQ(t.recorder->finishes(), 1);
    EXPECT_FALSE(t.recorder->hopAfterFinish());
}

namespace {

class Delegate : public TracerouteServiceDelegate {
  public:
    void tracerouteServiceDidFinish(std::vector<Trace> given) override {
        traces = std::move(given);
        ++finishes;
    }
    std::atomic<int> finishes{0};
    std::vector<Trace> traces;  // main queue
};

class TracerouteServiceLab : public testing::Test {
  protected:
    void TearDown() override {
        MainQueue::sync([&] { service.reset(); });
        drainTraceQueue();
    }
    // Runs the service once and waits for its end; what it handed over.
    std::vector<Trace> scan(const std::vector<std::string>& destinations, double watchdog,
                            TracerouteService::TracerFactory factory = {}) {
        delegate.finishes = 0;
        MainQueue::sync([&] {
            // One service for the test: a repeated scan runs it again.
            if (!service) {
                service = std::make_unique<TracerouteService>(
                    TracerouteService::Options{destinations, watchdog}, std::move(factory));
            }
            service->setDelegate(&delegate);
        });
        service->start({});
        EXPECT_TRUE(test::waitUntil([&] { return delegate.finishes > 0; }, 60s));
        std::vector<Trace> added;
        MainQueue::sync([&] { added = delegate.traces; });
        return added;
    }
    std::vector<std::string> hopAddresses(const Trace& trace) {
        std::vector<std::string> out;
        for (const auto& hop : trace.hops) {
            out.push_back(hop.dnsIP);
            EXPECT_EQ(hop.dnsName, "Unknown");
            EXPECT_EQ(hop.rttValues.size(), 5u) << hop.dnsIP;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    Delegate delegate;
    std::unique_ptr<TracerouteService> service;
};

}  // namespace

TEST_F(TracerouteServiceLab, TwoFastDestinationsAndASlowOneUnderAShortWatchdog) {
    // inet and far end within milliseconds; void's silent hops take a second a probe, so the
    // watchdog ends the run during it. The next destinations never get their turn.
    const std::vector<std::string> destinations = {lab::host("inet"), lab::ipv4("far"),
                                                   lab::host("void"), lab::host("behind"),
                                                   lab::ipv4("t1"),   lab::ipv4("router")};
    const auto inetPath =
        sorted({lab::ipv4("router"), lab::ipv4("t1"), lab::ipv4("t2"), lab::ipv4("inet")});
    const auto farPath = sorted({lab::ipv4("router"), lab::ipv4("far")});
    for (int scanNumber = 1; scanNumber <= 2; ++scanNumber) {
        SCOPED_TRACE("scan " + std::to_string(scanNumber));
        auto added = scan(destinations, 3.0);
        ASSERT_EQ(added.size(), 2u);
        EXPECT_EQ(added[0].dnsDestinationIP, lab::host("inet"));
        EXPECT_EQ(hopAddresses(added[0]), inetPath);
        EXPECT_EQ(added[1].dnsDestinationIP, lab::ipv4("far"));
        EXPECT_EQ(hopAddresses(added[1]), farPath);
        // void ends its current probe after the watchdog: kept by the service, never reported.
        ASSERT_TRUE(drainTraceQueue());
        EXPECT_EQ(delegate.finishes, 1);
        MainQueue::sync([&] {
            ASSERT_EQ(service->result().size(), 3u);
            EXPECT_EQ(service->result()[2].destination, lab::host("void"));
        });
    }
}

TEST_F(TracerouteServiceLab, EveryDestinationEndsBeforeTheWatchdog) {
    const std::vector<std::string> destinations = {
        lab::ipv4("router"), lab::value("UNRESOLVABLE_HOST"),
        lab::host("behind"), lab::host("inet"),
        lab::ipv4("t2"),     lab::host("far")};
    auto added = scan(destinations, 20.0, [](const std::string&) {
        auto tracer = PhoneTraceRoute::init();
        tracer->receiveTimeout = 200ms;  // behind's silent hop, five times
        return tracer;
    });
    std::vector<std::string> ended;
    for (const Trace& t : added)
        ended.push_back(t.dnsDestinationIP);
    // The name that does not resolve leaves nothing; the rest in the order they ended.
    EXPECT_EQ(ended,
              (std::vector<std::string>{lab::ipv4("router"), lab::host("behind"), lab::host("inet"),
                                        lab::ipv4("t2"), lab::host("far")}));
    ASSERT_EQ(added.size(), 5u);
    // quiet's hop left no entry.
    EXPECT_EQ(hopAddresses(added[1]),
              sorted({lab::ipv4("router"), lab::ipv4("t1"), lab::ipv4("behind")}));
    MainQueue::sync([&] { EXPECT_EQ(service->pending(), 0); });
    EXPECT_EQ(delegate.finishes, 1);
}

// Lab hops answer in well under a millisecond: the whole milliseconds say 0, as for a lost probe;
// the probes in milliseconds keep every answer. Each router carries its own name from the
// phone's resolver (the lab's hosts file names every node).
TEST_F(TracerouteServiceLab, HopsUnderAMillisecondKeepTheirTimesAndTheirNames) {
    auto added = scan({lab::host("inet")}, 20.0);
    ASSERT_EQ(added.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> path = {{lab::ipv4("router"), "router"},
                                                                   {lab::ipv4("t1"), "t1"},
                                                                   {lab::ipv4("t2"), "t2"},
                                                                   {lab::ipv4("inet"), "inet"}};
    ASSERT_EQ(added[0].hops.size(), path.size());
    int underAMillisecond = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const TraceHop& hop = added[0].hops[i];
        SCOPED_TRACE(hop.dnsIP);
        EXPECT_EQ(hop.dnsIP, path[i].first);
        EXPECT_EQ(hop.hopName, path[i].second);
        EXPECT_EQ(hop.dnsName, "Unknown");  // the destination's, as ever
        ASSERT_TRUE(hop.rttMs);
        ASSERT_EQ(hop.rttMs->size(), 5u);
        ASSERT_EQ(hop.rttValues.size(), 5u);
        for (std::size_t p = 0; p < 5; ++p) {
            const auto& ms = (*hop.rttMs)[p];
            ASSERT_TRUE(ms) << "probe " << p << " was answered";
            EXPECT_GE(*ms, 0.0);
            // The whole milliseconds are the same time, truncated (two decimals may round up).
            EXPECT_LE(static_cast<double>(hop.rttValues[p]), *ms);
            EXPECT_GT(static_cast<double>(hop.rttValues[p]) + 1.0, *ms - 0.01);
            if (hop.rttValues[p] == 0)
                ++underAMillisecond;
        }
    }
    // What the record lost before: answers that the whole milliseconds write as 0.
    EXPECT_GT(underAMillisecond, 0);
}
