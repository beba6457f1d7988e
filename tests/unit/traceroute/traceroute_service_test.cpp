// The traceroute step over engines on scripted networks: what it hands over, in which
// order, when the run ends, and that it ends once.
#include "halvane/traceroute/detail/traceroute_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "halvane/dns/detail/resolver.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/traceroute/detail/p_net_queue.hpp"
#include "tests/support/loopback_dns.hpp"
#include "tests/support/scripted_trace_socket.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::ProbeAnswer;

namespace {

// Destinations of the scripted network (TEST-NET; nothing is sent anywhere).
const std::string kNear = "192.0.2.1";       // a router, then the destination
const std::string kOneHop = "192.0.2.2";     // the destination itself at hop 1
const std::string kSilent = "192.0.2.3";     // nobody answers
const std::string kNoSocket = "192.0.2.4";   // the socket cannot be opened
const std::string kSlow = "192.0.2.5";       // routers that answer slowly, for 30 hops
const std::string kOneInFive = "192.0.2.6";  // hop 1 answers one probe of five
const std::string kSteady = "192.0.2.7";     // the destination at hop 1, 2 ms per probe
const std::string kRouter = "198.51.100.1";

class Delegate : public TracerouteServiceDelegate {
  public:
    void tracerouteServiceDidFinish(std::vector<Trace> traces) override {
        ++finishes;
        atFinish = std::move(traces);
    }
    std::atomic<int> finishes{0};
    std::vector<Trace> atFinish;  // main queue: what the last end handed over
};

std::shared_ptr<test::TraceScript> scriptFor(const std::string& destination) {
    auto script = std::make_shared<test::TraceScript>();
    if (destination == kNear) {
        script->answer = [](int ttl, int) {
            return ttl == 1 ? ProbeAnswer::router(kRouter, 12900us)
                            : ProbeAnswer::destination(kNear, 400us);
        };
    } else if (destination == kOneHop) {
        script->answer = [](int, int) { return ProbeAnswer::destination(kOneHop, 2000us); };
    } else if (destination == kOneInFive) {
        script->answer = [](int ttl, int probe) {
            return ttl == 2     ? ProbeAnswer::destination(kOneInFive, 1000us)
                   : probe == 0 ? ProbeAnswer::router(kRouter, 3000us)
                                : ProbeAnswer::none();
        };
    } else if (destination == kSteady) {
        script->answerTakes = 2ms;
        script->answer = [](int, int) { return ProbeAnswer::destination(kSteady, 2000us); };
    } else if (destination == kSlow) {
        script->answerTakes = 100ms;
        script->answer = [](int ttl, int) {
            return ProbeAnswer::router("198.51.100." + std::to_string(ttl));
        };
    } else if (destination == kNoSocket) {
        script->openError = EACCES;
    }
    return script;  // kSilent and anything else: silence
}

// Reverse names come from a loopback dnsmasq: the router has one, nothing else does.
class TracerouteServiceTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dnsmasq_ = test::LoopbackDnsmasq::start(
            {"--ptr-record=1.100.51.198.in-addr.arpa,router.test", "--local=/in-addr.arpa/"},
            &dnsError_);
    }
    static void TearDownTestSuite() { dnsmasq_.reset(); }
    void SetUp() override {
        ASSERT_NE(dnsmasq_, nullptr) << dnsError_;
        Resolver::setDefaultNameServers(dnsmasq_->server());
    }
    void TearDown() override {
        MainQueue::sync([&] { service.reset(); });
        // Engines stopped by a test may still end their probe; let them before the next test.
        drainTraceQueue();
    }

    static bool drainTraceQueue() {
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        PNetQueue::pnet_trace_async([drained] { drained->set_value(); });
        bool ok = done.wait_for(20s) == std::future_status::ready;
        MainQueue::sync([] {});  // and what they posted to the main queue
        return ok;
    }

    void makeService(std::vector<std::string> destinations, double overallTimeout = 20.0,
                     std::chrono::milliseconds resolveTimeout = 3000ms,
                     std::chrono::milliseconds hopNameTimeout = 1000ms) {
        TracerouteService::Options options{std::move(destinations), overallTimeout, resolveTimeout,
                                           hopNameTimeout};
        service = std::make_unique<TracerouteService>(
            std::move(options), [this](const std::string& destination) {
                auto tracer = PhoneTraceRoute::init();
                tracer->receiveTimeout = 50ms;
                tracer->socketFactory =
                    test::ScriptedTraceSocket::factory(scriptFor(destination), socketLog);
                return tracer;
            });
        MainQueue::sync([&] { service->setDelegate(&delegate); });
    }
    bool waitForFinish(std::chrono::milliseconds deadline = 10s) {
        return test::waitUntil([&] { return delegate.finishes > 0; }, deadline);
    }
    template <class T>
    T onMain(const std::function<T()>& read) {
        T value{};
        MainQueue::sync([&] { value = read(); });
        return value;
    }
    // What the last end handed over.
    std::vector<Trace> newTraces() {
        return onMain<std::vector<Trace>>([&] { return delegate.atFinish; });
    }
    std::vector<std::string> resultDestinations() {
        return onMain<std::vector<std::string>>([&] {
            std::vector<std::string> out;
            for (const auto& r : service->result())
                out.push_back(r.destination);
            return out;
        });
    }

    Delegate delegate;
    std::shared_ptr<test::TraceSocketLog> socketLog = std::make_shared<test::TraceSocketLog>();
    std::unique_ptr<TracerouteService> service;
    static inline std::unique_ptr<test::LoopbackDnsmasq> dnsmasq_;
    static inline std::string dnsError_;
};

HopMap::Probes fiveTimes(double ms) {
    return HopMap::Probes(5, ms);
}

}  // namespace

TEST_F(TracerouteServiceTest, EveryTraceEndsBeforeTheWatchdog) {
    makeService({kNear, kSilent, kOneHop, kOneInFive, kNoSocket, kOneHop});
    service->start({});
    ASSERT_TRUE(waitForFinish());
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(delegate.finishes, 1);
    // A silent trace and one without a socket leave no result; the others in the order they
    // ended, which on the one trace queue is the order of the destinations.
    EXPECT_EQ(resultDestinations(),
              (std::vector<std::string>{kNear, kOneHop, kOneInFive, kOneHop}));
    EXPECT_EQ(onMain<int>([&] { return service->pending(); }), 0);

    auto traces = newTraces();
    ASSERT_EQ(traces.size(), 4u);
    EXPECT_EQ(traces[0].dnsDestinationIP, kNear);
    // Hops from near to far, whatever the order of their addresses as text.
    // The router has its own name; the answers under a millisecond keep their times.
    EXPECT_EQ(traces[0].hops,
              (std::vector<TraceHop>{
                  {kRouter, "Unknown", {12, 12, 12, 12, 12}, fiveTimes(12.9), "router.test"},
                  {kNear, "Unknown", {0, 0, 0, 0, 0}, fiveTimes(0.4)}}));
    EXPECT_EQ(traces[1].hops,
              (std::vector<TraceHop>{{kOneHop, "Unknown", {2, 2, 2, 2, 2}, fiveTimes(2)}}));
    // One answered probe out of five: five values, four of them 0, and null in the probes.
    const HopMap::Probes oneInFive = {3.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(traces[2].hops, (std::vector<TraceHop>{
                                  {kRouter, "Unknown", {3, 0, 0, 0, 0}, oneInFive, "router.test"},
                                  {kOneInFive, "Unknown", {1, 1, 1, 1, 1}, fiveTimes(1)}}));
    auto results = onMain<std::vector<TracerouteResult>>([&] { return service->result(); });
    EXPECT_EQ(results[0].hops.at(kRouter), (std::vector<double>{12.9, 12.9, 12.9, 12.9, 12.9}));
    EXPECT_EQ(results[0].hops.at(kNear), (std::vector<double>{0.4, 0.4, 0.4, 0.4, 0.4}));
    EXPECT_EQ(results[0].hostname, "Unknown");
}

TEST_F(TracerouteServiceTest, TheWatchdogEndsASlowRunWithWhatHadFinished) {
    makeService({kOneHop, kSlow, kNear, kOneHop, kNear, kOneHop}, 0.5);
    service->start({});
    ASSERT_TRUE(waitForFinish());
    EXPECT_EQ(newTraces().size(), 1u);
    auto tracers =
        onMain<std::vector<std::shared_ptr<PhoneTraceRoute>>>([&] { return service->tracers(); });
    for (const auto& tracer : tracers)
        EXPECT_FALSE(tracer->isTracert());
    // The slow engine ends its current probe and reports; its result is kept, not reported.
    ASSERT_TRUE(test::waitUntil([&] { return resultDestinations().size() == 2; }, 5s));
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(resultDestinations(), (std::vector<std::string>{kOneHop, kSlow}));
    EXPECT_EQ(delegate.finishes, 1);
    auto traces = newTraces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].dnsDestinationIP, kOneHop);
    // The engines queued behind the slow one never sent a probe.
    EXPECT_EQ(onMain<int>([&] { return service->pending(); }), 4);
    std::lock_guard lock(socketLog->mutex);
    for (const auto& destination : socketLog->destinations)
        EXPECT_TRUE(destination == kOneHop || destination == kSlow) << destination;
}

TEST_F(TracerouteServiceTest, FinishesOnceWhenTheLastEndAndTheWatchdogMeet) {
    // Six traces of about 10 ms each against watchdogs around their total: whichever comes
    // first ends the run, and the other finds it ended.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        delegate.finishes = 0;
        makeService({kSteady, kSteady, kSteady, kSteady, kSteady, kSteady}, 0.040 + 0.004 * i);
        service->start({});
        ASSERT_TRUE(waitForFinish());
        ASSERT_TRUE(drainTraceQueue());
        std::this_thread::sleep_for(20ms);  // past any watchdog still due
        MainQueue::sync([] {});
        EXPECT_EQ(delegate.finishes, 1);
        MainQueue::sync([&] { service.reset(); });
    }
}

TEST_F(TracerouteServiceTest, ASecondScanHandsOverOnlyItsOwnTraces) {
    makeService({kNear, kOneHop});
    service->start({});
    ASSERT_TRUE(waitForFinish());
    delegate.finishes = 0;
    service->start({});
    ASSERT_TRUE(waitForFinish());
    auto traces = newTraces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].dnsDestinationIP, kNear);
    EXPECT_EQ(traces[1].dnsDestinationIP, kOneHop);
    // The service's own list holds the latest run only.
    EXPECT_EQ(resultDestinations(), (std::vector<std::string>{kNear, kOneHop}));
}

TEST_F(TracerouteServiceTest, StopReportsNothingEvenWhenTheEnginesEndLater) {
    makeService({kSlow, kOneHop});
    service->start({});
    ASSERT_TRUE(test::waitUntil([&] { return socketLog->probeCount() > 0; }));
    service->stop();
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(delegate.finishes, 0);
    EXPECT_TRUE(newTraces().empty());
    EXPECT_TRUE(onMain<bool>([&] { return service->didFinish(); }));
}

TEST_F(TracerouteServiceTest, WithoutADelegateTheRunStillEnds) {
    makeService({kOneHop});
    MainQueue::sync([&] { service->setDelegate(nullptr); });
    service->start({});
    ASSERT_TRUE(
        test::waitUntil([&] { return onMain<bool>([&] { return service->didFinish(); }); }));
    EXPECT_EQ(resultDestinations(), (std::vector<std::string>{kOneHop}));
    EXPECT_TRUE(newTraces().empty());
}

// Names that a silent DNS server leaves hanging cost the run their resolver time-out once, and
// none of it comes out of the tracing time: the watchdog starts when resolution has ended.
TEST_F(TracerouteServiceTest, TheWatchdogStartsWhenTheNamesHaveResolved) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    Resolver::setDefaultNameServers(silent.server());
    // A watchdog shorter than the resolution: armed at the start, it would end the run before
    // a single probe left.
    makeService({"slow-one.test", kOneHop, "slow-two.test", kNear}, 0.4, 800ms);
    auto begin = std::chrono::steady_clock::now();
    service->start({});
    ASSERT_TRUE(waitForFinish(10s));
    auto took = std::chrono::steady_clock::now() - begin;
    Resolver::setDefaultNameServers(dnsmasq_->server());
    EXPECT_GE(took, 800ms);
    EXPECT_GE(silent.queriesSeen(), 2);
    // The names that did not resolve left nothing; the addresses were traced in full.
    EXPECT_EQ(resultDestinations(), (std::vector<std::string>{kOneHop, kNear}));
    EXPECT_EQ(newTraces().size(), 2u);
    EXPECT_EQ(delegate.finishes, 1);
    std::lock_guard lock(socketLog->mutex);
    for (const auto& destination : socketLog->destinations)
        EXPECT_TRUE(destination == kOneHop || destination == kNear) << destination;
}

TEST_F(TracerouteServiceTest, StopWhileNamesResolveStartsNoTrace) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    Resolver::setDefaultNameServers(silent.server());
    makeService({"slow-one.test", kOneHop}, 0.2, 500ms);
    service->start({});
    ASSERT_TRUE(test::waitUntil([&] { return silent.queriesSeen() > 0; }, 5s));
    service->stop();
    std::this_thread::sleep_for(800ms);  // past the resolver's time-out and the watchdog
    Resolver::setDefaultNameServers(dnsmasq_->server());
    ASSERT_TRUE(drainTraceQueue());
    EXPECT_EQ(delegate.finishes, 0);
    EXPECT_EQ(socketLog->probeCount(), 0u);
    EXPECT_TRUE(newTraces().empty());
}

// The routers' names are asked beside the traces; a DNS server that never answers leaves the
// hops without names, and the run waits for them no longer than its watchdog.
TEST_F(TracerouteServiceTest, HopNamesNeverHoldTheRunPastItsWatchdog) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    Resolver::setDefaultNameServers(silent.server());
    makeService({kNear, kOneHop}, 0.5, 3000ms, 10000ms);  // names given far more than the run
    service->start({});
    ASSERT_TRUE(waitForFinish(5s));
    Resolver::setDefaultNameServers(dnsmasq_->server());
    EXPECT_GE(silent.queriesSeen(), 1);
    auto traces = newTraces();
    ASSERT_EQ(traces.size(), 2u);
    for (const Trace& trace : traces) {
        for (const TraceHop& hop : trace.hops)
            EXPECT_EQ(hop.hopName, std::nullopt) << hop.dnsIP;
    }
    EXPECT_EQ(traces[0].hops[0].rttMs, fiveTimes(12.9));
    EXPECT_EQ(delegate.finishes, 1);
}

TEST_F(TracerouteServiceTest, ARouterMetInTwoTracesHasItsNameInBoth) {
    // kRouter answers in the traces to kNear and to kOneInFive, and again in a second run.
    makeService({kNear, kOneInFive});
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        delegate.finishes = 0;
        service->start({});
        ASSERT_TRUE(waitForFinish());
        auto traces = newTraces();
        ASSERT_EQ(traces.size(), 2u);
        EXPECT_EQ(traces[0].hops[0].hopName, "router.test");
        EXPECT_EQ(traces[1].hops[0].hopName, "router.test");
        EXPECT_EQ(traces[1].hops[1].hopName, std::nullopt);  // kOneInFive has no PTR record
    }
}
