#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "halvane/dns/detail/dns_service_error.hpp"
#include "halvane/dns/detail/resolver.hpp"
#include "halvane/dns/detail/resolver_queue.hpp"
#include "halvane/dns/detail/reverse_lookup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_dns.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    bool hasResolver = false;
    std::optional<std::int32_t> error;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    bool onResolverQueue = false;
};

// Completion state shared with the handler, so a late completion after a failed wait stays safe.
struct Completion {
    std::promise<Outcome> promise;
    std::atomic<int> calls{0};

    Resolver::CompletionHandler handler(const std::shared_ptr<Completion>& self) {
        return [self](std::shared_ptr<Resolver> resolver, std::optional<std::int32_t> error) {
            Outcome outcome;
            outcome.onResolverQueue = ResolverQueue::shared().isCurrent();
            outcome.hasResolver = resolver != nullptr;
            outcome.error = error;
            if (resolver) {
                outcome.ipv4 = resolver->ipv4Result();
                outcome.ipv6 = resolver->ipv6Result();
            }
            if (self->calls.fetch_add(1) == 0)
                self->promise.set_value(std::move(outcome));
        };
    }
};

std::optional<Outcome> resolve(const std::string& name, ResolveType type,
                               const std::string& servers,
                               std::chrono::milliseconds timeout = Resolver::kDefaultTimeout) {
    auto completion = std::make_shared<Completion>();
    auto future = completion->promise.get_future();
    auto resolver = Resolver::create(name, type, true, completion->handler(completion));
    resolver->setNameServers(servers);
    resolver->setTimeout(timeout);
    if (!resolver->start())
        return std::nullopt;
    if (future.wait_for(10s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

std::string reverse(const std::string& address, std::chrono::milliseconds timeout = 3s) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    reverseLookup(
        address, [promise](std::string name) { promise->set_value(std::move(name)); }, timeout);
    if (future.wait_for(10s) != std::future_status::ready)
        return "<no completion>";
    return future.get();
}

class ResolverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        dnsmasq_ = test::LoopbackDnsmasq::start(
            {
                "--host-record=dual.test,192.0.2.10,2001:db8::10",
                "--host-record=v4only.test,192.0.2.11",
                "--ptr-record=20.2.0.192.in-addr.arpa,router.test",
                "--local=/test/",
                "--local=/2.0.192.in-addr.arpa/",
            },
            &error);
        startError_ = error;
    }
    static void TearDownTestSuite() { dnsmasq_.reset(); }

    void SetUp() override {
        ASSERT_NE(dnsmasq_, nullptr) << startError_;
        // Every look-up in this process, the reverse ones included, goes to our server only.
        Resolver::setDefaultNameServers(dnsmasq_->server());
    }
    void TearDown() override { Resolver::setDefaultNameServers(""); }

    static std::string server() { return dnsmasq_->server(); }

    static std::unique_ptr<test::LoopbackDnsmasq> dnsmasq_;
    static std::string startError_;
};
std::unique_ptr<test::LoopbackDnsmasq> ResolverTest::dnsmasq_;
std::string ResolverTest::startError_;

}  // namespace

TEST(ResolveType, RawValuesAreTheQueryProtocols) {
    EXPECT_EQ(resolveTypeFromRawValue(1), ResolveType::ipv4);
    EXPECT_EQ(resolveTypeFromRawValue(2), ResolveType::ipv6);
    EXPECT_EQ(resolveTypeFromRawValue(3), ResolveType::any);
    EXPECT_EQ(resolveTypeFromRawValue(0), std::nullopt);
    EXPECT_EQ(resolveTypeFromRawValue(4), std::nullopt);
}

TEST(Resolver, StartsWithTheThreeSecondDeadlineAndTheDefaultServers) {
    Resolver::setDefaultNameServers("127.0.0.1:5353");
    auto resolver = Resolver::create("dual.test", ResolveType::any, true, nullptr);
    Resolver::setDefaultNameServers("");
    EXPECT_EQ(resolver->timeout(), 3s);
    EXPECT_EQ(resolver->nameServers(), "127.0.0.1:5353");
    EXPECT_EQ(resolver->id(), std::nullopt);
    EXPECT_FALSE(resolver->cancelled());
}

TEST(DnsServiceError, AresStatusesMapToDnsSdCodes) {
    struct Row {
        int status;
        std::int32_t code;
    };
    const Row rows[] = {
        {ARES_SUCCESS, 0},        {ARES_ENOTFOUND, -65538},    {ARES_ENODATA, -65554},
        {ARES_EREFUSED, -65553},  {ARES_ECONNREFUSED, -65553}, {ARES_ETIMEOUT, -65568},
        {ARES_ESERVFAIL, -65562}, {ARES_ENOTIMP, -65544},      {ARES_EBADNAME, -65540},
        {ARES_ENOMEM, -65539},    {ARES_EBADRESP, -65537},     {ARES_ECANCELLED, -65542},
        {9999, -65537},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dnssd::errorFromAresStatus(row.status), row.code) << "status " << row.status;
}

TEST_F(ResolverTest, OneAnswerCompletesTheQuery) {
    struct Row {
        const char* name;
        ResolveType type;
        std::vector<std::string> ipv4;
        std::vector<std::string> ipv6;
    };
    const Row rows[] = {
        {"dual.test", ResolveType::ipv4, {"192.0.2.10"}, {}},
        {"dual.test", ResolveType::ipv6, {}, {"2001:db8::10"}},
        {"v4only.test", ResolveType::any, {"192.0.2.11"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = resolve(row.name, row.type, server());
        ASSERT_TRUE(outcome.has_value()) << "no completion";
        EXPECT_TRUE(outcome->hasResolver);
        EXPECT_EQ(outcome->error, std::nullopt);
        EXPECT_EQ(outcome->ipv4, row.ipv4);
        EXPECT_EQ(outcome->ipv6, row.ipv6);
        EXPECT_TRUE(outcome->onResolverQueue);
    }
}

TEST_F(ResolverTest, ANameWithBothFamiliesGivesExactlyOneAddress) {
    auto outcome = resolve("dual.test", ResolveType::any, server());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->hasResolver);
    ASSERT_EQ(outcome->ipv4.size() + outcome->ipv6.size(), 1u);
    if (outcome->ipv4.empty())
        EXPECT_EQ(outcome->ipv6.front(), "2001:db8::10");
    else
        EXPECT_EQ(outcome->ipv4.front(), "192.0.2.10");
}

TEST_F(ResolverTest, ErrorsCompleteWithTheirDnsSdCode) {
    struct Row {
        const char* name;
        ResolveType type;
        std::int32_t code;
    };
    const Row rows[] = {
        {"nosuch.test", ResolveType::any, dnssd::kNoSuchName},
        {"nosuch.test", ResolveType::ipv4, dnssd::kNoSuchName},
        {"v4only.test", ResolveType::ipv6, dnssd::kNoSuchRecord},
        // Outside our zones and without upstream servers dnsmasq refuses.
        {"outside.example", ResolveType::ipv4, dnssd::kRefused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = resolve(row.name, row.type, server());
        ASSERT_TRUE(outcome.has_value()) << "no completion";
        EXPECT_FALSE(outcome->hasResolver);
        EXPECT_EQ(outcome->error, row.code);
    }
}

TEST_F(ResolverTest, SilentServerTimesOutAtTheDeadline) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    auto begin = std::chrono::steady_clock::now();
    auto outcome = resolve("dual.test", ResolveType::ipv4, silent.server(), 400ms);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(outcome.has_value()) << "no completion";
    EXPECT_FALSE(outcome->hasResolver);
    EXPECT_EQ(outcome->error, dnssd::kTimeout);
    EXPECT_GE(elapsed, 400ms);  // not before the deadline
    EXPECT_GE(silent.queriesSeen(), 1);
}

TEST_F(ResolverTest, CancelSuppressesTheCompletionAndDeregisters) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    test::LogCapture logs;
    auto completion = std::make_shared<Completion>();
    auto resolver =
        Resolver::create("dual.test", ResolveType::ipv4, true, completion->handler(completion));
    resolver->setNameServers(silent.server());
    // Long enough that the stop below always comes first, even on a loaded machine.
    resolver->setTimeout(1500ms);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(resolver->start());
    auto identifier = resolver->registeredId();
    ASSERT_TRUE(test::waitUntil([&] { return silent.queriesSeen() > 0; }, 5s));

    resolver->stop();
    EXPECT_TRUE(resolver->cancelled());
    EXPECT_EQ(resolver->id(), std::nullopt);
    bool registered = true;
    ResolverQueue::shared().sync(
        [&] { registered = SafeDict::shared().dict.count(identifier) != 0; });
    EXPECT_FALSE(registered);

    // Past the deadline nothing completes it.
    std::this_thread::sleep_until(started + 1800ms);
    EXPECT_EQ(completion->calls.load(), 0);

    // A late answer for its identifier finds nobody.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &address.sin_addr);
    Resolver::resolverCallback(identifier, dnssd::kNoError,
                               reinterpret_cast<const sockaddr*>(&address));
    EXPECT_EQ(logs.count("Error: Got some unknown resolver."), 1);
    EXPECT_EQ(completion->calls.load(), 0);
    EXPECT_TRUE(resolver->ipv4Result().empty());
}

TEST_F(ResolverTest, IdentifiersCountUpAndAResolverStartsOnce) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    std::vector<std::shared_ptr<Resolver>> resolvers;
    for (int i = 0; i < 3; ++i) {
        auto resolver = Resolver::create("dual.test", ResolveType::ipv4, true, nullptr);
        resolver->setNameServers(silent.server());
        ASSERT_TRUE(resolver->start());
        resolvers.push_back(resolver);
    }
    // One that cannot start (a server text c-ares rejects) still uses up its identifier and is
    // not left registered.
    auto broken = Resolver::create("dual.test", ResolveType::ipv4, true, nullptr);
    broken->setNameServers("not a server");
    EXPECT_FALSE(broken->start());
    auto after = Resolver::create("dual.test", ResolveType::ipv4, true, nullptr);
    after->setNameServers(silent.server());
    ASSERT_TRUE(after->start());

    auto first = resolvers[0]->registeredId();
    EXPECT_GE(first, 0);
    EXPECT_EQ(resolvers[1]->registeredId(), first + 1);
    EXPECT_EQ(resolvers[2]->registeredId(), first + 2);
    EXPECT_EQ(broken->registeredId(), first + 3);
    EXPECT_EQ(after->registeredId(), first + 4);
    EXPECT_EQ(broken->id(), std::nullopt);

    EXPECT_FALSE(resolvers[0]->start());  // used once
    EXPECT_EQ(resolvers[0]->registeredId(), first);

    for (auto& r : resolvers)
        r->stop();
    after->stop();
    std::size_t left = 1;
    ResolverQueue::shared().sync([&] { left = SafeDict::shared().dict.size(); });
    EXPECT_EQ(left, 0u);
}

TEST_F(ResolverTest, CompletionMayStartAnotherResolver) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    auto srv = server();
    auto first =
        Resolver::create("v4only.test", ResolveType::ipv4, true,
                         [done, srv](std::shared_ptr<Resolver>, std::optional<std::int32_t>) {
                             // Runs on ResolverQueue: start() and the accessors enter it in place.
                             auto completion = std::make_shared<Completion>();
                             auto second = Resolver::create(
                                 "dual.test", ResolveType::ipv4, true,
                                 [done](std::shared_ptr<Resolver> r, std::optional<std::int32_t>) {
                                     Outcome o;
                                     o.hasResolver = r != nullptr;
                                     if (r)
                                         o.ipv4 = r->ipv4Result();
                                     done->set_value(o);
                                 });
                             second->setNameServers(srv);
                             if (!second->start())
                                 done->set_value({});
                         });
    first->setNameServers(srv);
    ASSERT_TRUE(first->start());
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto outcome = future.get();
    EXPECT_TRUE(outcome.hasResolver);
    EXPECT_EQ(outcome.ipv4, (std::vector<std::string>{"192.0.2.10"}));
}

TEST_F(ResolverTest, ReverseLookupGivesThePtrNameOrTheNumericAddress) {
    struct Row {
        const char* address;
        const char* expected;
    };
    const Row rows[] = {
        {"192.0.2.20", "router.test"},       // --ptr-record
        {"192.0.2.10", "dual.test"},         // from the host record
        {"2001:db8::10", "dual.test"},       // IPv6 reverse zone
        {"192.0.2.99", "192.0.2.99"},        // no PTR record: its own numeric text
        {"2001:db8:0::99", "2001:db8::99"},  // numeric, in standard form
    };
    for (const auto& row : rows)
        EXPECT_EQ(reverse(row.address), row.expected) << row.address;
}

TEST_F(ResolverTest, ReverseLookupOfSomethingElseAnswersWithTheText) {
    test::LogCapture logs;
    EXPECT_EQ(reverse("router.local"), "router.local");
    EXPECT_TRUE(logs.contains("Unable to reverse ip: router.local"));
}

TEST_F(ResolverTest, ACancelledReverseLookupNeverCompletes) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    Resolver::setDefaultNameServers(silent.server());
    std::atomic<int> completions{0};
    auto counted = [&completions](std::string) { ++completions; };
    // Cancelled at once, and cancelled while the query waits for its silent server.
    auto early = reverseLookup("192.0.2.20", counted, 200ms);
    early->cancel();
    auto waiting = reverseLookup("192.0.2.21", counted, 200ms);
    std::this_thread::sleep_for(50ms);
    waiting->cancel();
    waiting->cancel();                   // a second cancel changes nothing
    std::this_thread::sleep_for(400ms);  // both deadlines have passed
    EXPECT_EQ(completions.load(), 0);
    EXPECT_TRUE(early->cancelled());
}

TEST_F(ResolverTest, ReverseLookupEndsAtItsDeadlineWithTheNumericAddress) {
    test::SilentDnsServer silent;
    ASSERT_TRUE(silent.valid());
    Resolver::setDefaultNameServers(silent.server());
    EXPECT_EQ(reverse("192.0.2.20", 300ms), "192.0.2.20");
}
