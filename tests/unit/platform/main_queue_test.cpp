#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/sdk/deployment.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

TEST(MainQueue, RunsPostedWorkInOrderOnItsOwnThread) {
    std::promise<std::vector<int>> done;
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 5; ++i) {
        MainQueue::post([order, i] {
            EXPECT_TRUE(MainQueue::isCurrent());
            order->push_back(i);
        });
    }
    MainQueue::post([&, order] { done.set_value(*order); });
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(MainQueue::isCurrent());
}

TEST(MainQueue, SyncRunsInPlaceWhenAlreadyOnTheQueue) {
    int depth = 0;
    MainQueue::sync([&] { MainQueue::sync([&] { depth = 2; }); });
    EXPECT_EQ(depth, 2);
}

TEST(MainQueue, AThrowingTaskIsReportedToListenersAndTheQueueGoesOn) {
    std::vector<std::string> heard;
    std::mutex mutex;
    auto id = MainQueue::addFailureListener([&](const std::string& what) {
        EXPECT_TRUE(MainQueue::isCurrent());
        std::lock_guard lock(mutex);
        heard.push_back(what);
    });
    // A posted task, a timer, and a synchronous call (whose caller must not wait forever).
    MainQueue::post([] { throw std::runtime_error("posted"); });
    auto timer = Timer::scheduled(1ms, false, [] { throw std::logic_error("timer"); });
    std::this_thread::sleep_for(30ms);
    MainQueue::sync([] { throw 42; });
    int after = 0;
    MainQueue::sync([&] { after = 1; });
    MainQueue::removeFailureListener(id);
    MainQueue::post([] { throw std::runtime_error("nobody listens"); });
    MainQueue::sync([] {});
    EXPECT_EQ(after, 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"posted", "timer",
                                               "an exception that is not a std::exception"}));
}

TEST(MainQueue, AFailureGoesToTheOwnerOfTheTaskThatThrew) {
    std::mutex mutex;
    std::vector<std::string> heard;  // who heard, in no set order
    auto listener = [&](std::string who) {
        return [&, who](const std::string&) {
            std::lock_guard lock(mutex);
            heard.push_back(who);
        };
    };
    auto clearHeard = [&] {
        std::lock_guard lock(mutex);
        heard.clear();
    };
    auto sortedHeard = [&] {
        std::lock_guard lock(mutex);
        auto copy = heard;
        std::sort(copy.begin(), copy.end());
        return copy;
    };
    MainQueue::Owner a(listener("a"));
    MainQueue::Owner b(listener("b"));
    auto everyone = MainQueue::addFailureListener(listener("all"));
    std::shared_ptr<Timer> timer;
    auto fail = [] { throw std::runtime_error("failed"); };

    struct Case {
        const char* why;
        std::function<void()> run;
        std::vector<std::string> hearers;  // sorted
    } cases[] = {
        {"posted under a", [&] { MainQueue::post(a, fail); }, {"a"}},
        {"synced under a", [&] { MainQueue::sync(a, fail); }, {"a"}},
        {"synced under a from a task of b",
         [&] { MainQueue::sync(b, [&] { MainQueue::sync(a, fail); }); },
         {"a"}},
        {"posted by a task of a",
         [&] { MainQueue::post(a, [&] { MainQueue::post(fail); }); },
         {"a"}},
        {"a timer's tick, scheduled by a task of a",
         [&] { MainQueue::post(a, [&] { timer = Timer::scheduled(1ms, false, fail); }); },
         {"a"}},
        {"posted from the pool by work a task of a handed there",
         [&] { MainQueue::post(a, [&] { ThreadPool::post([&] { MainQueue::post(fail); }); }); },
         {"a"}},
        // Nobody can tell whose work that was: everyone hears it, as before owners.
        {"a task of no owner", [&] { MainQueue::post(fail); }, {"a", "all", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        clearHeard();
        c.run();
        EXPECT_TRUE(test::waitUntil([&] { return sortedHeard().size() >= c.hearers.size(); }, 5s));
        MainQueue::sync([] {});  // the failure's listeners have all been called by now
        EXPECT_EQ(sortedHeard(), c.hearers);
    }

    // A task that outlives its owner fails to nobody.
    clearHeard();
    std::promise<void> ownerGone;
    {
        MainQueue::Owner c(listener("c"));
        MainQueue::post(c, [&, gone = ownerGone.get_future().share()] {
            gone.wait();
            throw std::runtime_error("late");
        });
    }
    ownerGone.set_value();
    MainQueue::sync([] {});
    EXPECT_TRUE(sortedHeard().empty());
    MainQueue::removeFailureListener(everyone);
}

TEST(Timer, OneShotFiresOnceAndRepeatingStopsWhenInvalidated) {
    std::atomic<int> once{0};
    std::atomic<int> ticks{0};
    auto oneShot = Timer::scheduled(5ms, false, [&] { ++once; });
    auto repeating = Timer::scheduled(5ms, true, [&] { ++ticks; });
    std::this_thread::sleep_for(60ms);
    MainQueue::sync([&] { repeating->invalidate(); });
    int seen = ticks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(once.load(), 1);
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_GE(seen, 3);
    EXPECT_EQ(ticks.load(), seen);
}

TEST(Timer, InvalidatedBeforeFiringNeverRuns) {
    std::atomic<bool> fired{false};
    auto t = Timer::scheduled(10ms, false, [&] { fired = true; });
    t->invalidate();
    std::this_thread::sleep_for(40ms);
    EXPECT_FALSE(fired.load());
}

TEST(OperationQueue, NeverRunsMoreThanItsLimit) {
    auto queue = OperationQueue::create(3, ThreadPool::shared().get_executor());
    std::atomic<int> running{0}, peak{0}, finished{0};
    std::promise<void> all;
    for (int i = 0; i < 20; ++i) {
        queue->add([&](OperationQueue::Done done) {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
            done();
            done();  // a second call is harmless
            if (++finished == 20)
                all.set_value();
        });
    }
    all.get_future().wait();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(finished.load(), 20);
}

TEST(SerialQueue, RunsTasksOneAfterAnother) {
    SerialQueue queue("test.serial");
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::promise<void> done;
    for (int i = 0; i < 50; ++i) {
        queue.async([&, i] {
            if (++inside > 1)
                overlap = true;
            --inside;
            if (i == 49)
                done.set_value();
        });
    }
    done.get_future().wait();
    EXPECT_FALSE(overlap.load());
}

TEST(Deployment, KeysReplaceDefaultsOneByOne) {
    auto d = Deployment::fromJson(
        R"({"publicIpUrl":"http://10.0.0.1/ip","backend":{"staging":"http://127.0.0.1:9"},
            "lookupTargets":["a.lab","b.lab"]})");
    ASSERT_TRUE(d) << d.error();
    auto defaults = Deployment::builtIn();
    EXPECT_EQ(d->publicIpUrl, "http://10.0.0.1/ip");
    EXPECT_EQ(d->backend.staging, "http://127.0.0.1:9");
    EXPECT_EQ(d->backend.production, defaults.backend.production);
    EXPECT_EQ(d->lookupTargets, (std::vector<std::string>{"a.lab", "b.lab"}));
    EXPECT_EQ(d->tracerouteDestinations, defaults.tracerouteDestinations);
    EXPECT_EQ(defaults.isp, "");
    auto isp = Deployment::fromJson(R"({"isp":"Lab Fibre"})");
    ASSERT_TRUE(isp) << isp.error();
    EXPECT_EQ(isp->isp, "Lab Fibre");
    EXPECT_EQ(isp->caBundle, defaults.caBundle);
}

TEST(Deployment, MalformedFilesAreErrorsNamingTheKey) {
    struct Case {
        const char* json;
        const char* mustMention;
    } cases[] = {
        {"not json", "not valid JSON"},
        {"[1,2]", "top level"},
        {R"({"publicIpUrl": 5})", "publicIpUrl"},
        {R"({"surprise": "x"})", "surprise"},
        {R"({"backend": {"stagnig": "x"}})", "backend.stagnig"},
        {R"({"tracerouteDestinations": "a"})", "tracerouteDestinations"},
        {R"({"lookupTargets": ["a", 3]})", "lookupTargets"},
        {R"({"qualityFallbackHosts": [1,2,3,4,5,6]})", "qualityFallbackHosts"},
        {R"({"qualityFallbackHosts": [{"name":"a","host":"b","scheme":"ftp"},{},{},{},{},{}]})",
         "qualityFallbackHosts.scheme"},
        {R"({"caBundle": null})", "caBundle"},
        {R"({"isp": ["x"]})", "isp"},
    };
    for (const auto& c : cases) {
        auto d = Deployment::fromJson(c.json);
        ASSERT_FALSE(d) << c.json;
        EXPECT_NE(d.error().find(c.mustMention), std::string::npos)
            << c.json << " -> " << d.error();
    }
}
