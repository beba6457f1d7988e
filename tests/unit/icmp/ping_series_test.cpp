// PingSeries driven through its engine's reports with an engine that is never started (no packet
// leaves) and a clock the test moves. Real echoes are for the lab tests.
#include "halvane/icmp/detail/ping_series.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "halvane/platform/main_queue.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

struct Recorder : PingSeriesObserver {
    std::vector<std::pair<std::uint16_t, bool>> sends;  // sequence number, counted
    std::vector<std::uint16_t> received;
    std::vector<std::pair<int, bool>> failures;  // code, started
    int ends = 0;
    bool endOnSendError = true;

    void pingSeriesDidSend(PingSeries&, std::uint16_t seq, bool counted) override {
        sends.emplace_back(seq, counted);
    }
    void pingSeriesDidReceive(PingSeries&, std::uint16_t seq, std::size_t) override {
        received.push_back(seq);
    }
    bool pingSeriesShouldEndAfterSendError(PingSeries&, const Error&) override {
        return endOnSendError;
    }
    void pingSeriesDidFail(PingSeries&, const Error& error, bool started) override {
        failures.emplace_back(error.code, started);
    }
    void pingSeriesDidEnd(PingSeries&) override { ++ends; }
};

struct SeriesRun {
    explicit SeriesRun(std::int64_t count) {
        PingSeries::Options options;
        options.count = count;
        options.clock = [this] { return now; };
        series = PingSeries::create("192.0.2.7", options, observer);
    }
    void send(std::uint16_t seq) {
        series->newSimplePingDidSendPacketSequenceNumber(series->engine(), {}, seq);
    }
    void reply(std::uint16_t seq) {
        series->newSimplePingDidReceivePingResponsePacketSequenceNumber(series->engine(), {0}, seq);
    }

    Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    std::shared_ptr<Recorder> observer = std::make_shared<Recorder>();
    std::shared_ptr<PingSeries> series;
};

}  // namespace

TEST(PingSeries, CountsItsRequestsAndEndsOnTheSendAfterTheLast) {
    SeriesRun run(2);
    run.reply(0);  // before any counted send: neither timed nor counted
    EXPECT_TRUE(run.series->replies.empty());
    EXPECT_EQ(run.series->missingCount, 2);

    run.send(0);
    run.now += 3ms;
    run.send(1);
    run.now += 4ms;
    run.reply(1);
    run.reply(1);  // a duplicate counts as a reply
    run.reply(1);  // and the missing count stops at 0
    EXPECT_EQ(run.observer->ends, 0);
    run.send(2);

    EXPECT_EQ(run.observer->sends,
              (std::vector<std::pair<std::uint16_t, bool>>{{0, true}, {1, true}, {2, false}}));
    EXPECT_EQ(run.observer->received, (std::vector<std::uint16_t>{0, 1, 1, 1}));
    EXPECT_EQ(run.observer->ends, 1);
    EXPECT_EQ(run.series->sentCount, 2);
    EXPECT_EQ(run.series->missingCount, 0);
    // The engine forgot the own send (it never sent): timed from the latest counted send, to now.
    ASSERT_EQ(run.series->replies.size(), 3u);
    EXPECT_EQ(run.series->replies[0], (PingReply{1, run.t0 + 3ms, run.t0 + 7ms}));
    EXPECT_EQ(run.series->roundTrips(), std::vector<std::chrono::nanoseconds>(3, 4ms));
}

TEST(PingSeries, AReplyIsTimedFromItsOwnRequestAndANegativeTimeIsDropped) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        std::optional<Clock::duration> ownSend;
        Clock::duration latestSend;
        std::optional<Clock::duration> received;
        Clock::duration now;
        std::optional<std::chrono::nanoseconds> roundTrip;
    };
    const Case cases[] = {
        // The next request went out at 10 ms; the reply to the first came at 25 ms.
        {"own send and kernel time", 0ms, 10ms, 25ms, 40ms, 25ms},
        {"own send forgotten: the latest send", std::nullopt, 10ms, 25ms, 40ms, 15ms},
        {"no kernel time: now", 0ms, 10ms, std::nullopt, 40ms, 40ms},
        {"received as it was sent", 5ms, 10ms, 5ms, 40ms, 0ms},
        {"the clock stepped back", 30ms, 30ms, 25ms, 40ms, std::nullopt},
        {"stepped back, no kernel time", std::nullopt, 30ms, std::nullopt, 20ms, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Clock::time_point> own, received;
        if (c.ownSend)
            own = t0 + *c.ownSend;
        if (c.received)
            received = t0 + *c.received;
        auto reply = PingSeries::timed(7, own, t0 + c.latestSend, received, t0 + c.now);
        ASSERT_EQ(reply.has_value(), c.roundTrip.has_value()) << c.name;
        if (reply) {
            EXPECT_EQ(reply->roundTrip(), *c.roundTrip) << c.name;
            EXPECT_EQ(reply->sequenceNumber, 7) << c.name;
        }
    }
}

TEST(PingSeries, AReceiveTimeBeforeItsSendDropsThatValueOnly) {
    SeriesRun run(3);
    run.now = run.t0 + 1s;
    run.send(0);
    run.now = run.t0;  // the wall clock is stepped back before the reply comes
    run.reply(0);
    EXPECT_TRUE(run.series->replies.empty());
    // The reply did come: it is not counted as missing.
    EXPECT_EQ(run.series->missingCount, 2);

    run.send(1);
    run.now += 2ms;
    run.reply(1);
    EXPECT_EQ(run.series->roundTrips(), (std::vector<std::chrono::nanoseconds>{2ms}));
    EXPECT_EQ(run.series->missingCount, 1);
}

TEST(PingSeries, FailuresEndItAsTheObserverDecides) {
    {
        SeriesRun run(5);
        run.observer->endOnSendError = false;
        run.series->newSimplePingDidFailToSendPacketSequenceNumberError(run.series->engine(), {}, 0,
                                                                        Error::posix(ENOBUFS));
        EXPECT_EQ(run.observer->ends, 0);
        run.observer->endOnSendError = true;
        run.series->newSimplePingDidFailToSendPacketSequenceNumberError(run.series->engine(), {}, 0,
                                                                        Error::posix(ENOBUFS));
        EXPECT_EQ(run.observer->ends, 1);
    }
    {
        // Nothing ends the series on a stray packet unless the observer says so.
        SeriesRun run(5);
        run.series->newSimplePingDidReceiveUnexpectedPacket(run.series->engine(), {3, 1, 0, 0});
        EXPECT_EQ(run.observer->ends, 0);
    }
    for (bool started : {false, true}) {
        // The engine failed: the observer learns whether its socket was ever open, then the end.
        // On the main queue: the start report arms the send timer there.
        MainQueue::sync([&] {
            SeriesRun run(5);
            if (started) {
                run.series->newSimplePingDidStartWithAddress(run.series->engine(), SocketAddress());
                EXPECT_TRUE(run.series->isSending());
            }
            run.series->newSimplePingDidFailWithError(run.series->engine(), Error::posix(EPERM));
            EXPECT_EQ(run.observer->failures,
                      (std::vector<std::pair<int, bool>>{{EPERM, started}}));
            EXPECT_EQ(run.observer->ends, 1);
            EXPECT_FALSE(run.series->isSending());
        });
    }
}
